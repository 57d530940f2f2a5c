/*
 * Checks names and paths purely as text, without looking at the disk, and either answers false or
 * throws before they are used.
 */
#include "src/model_cache/managed_names.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/error/error.hpp"
#include "core/text/text.hpp"
#include "src/paths/paths.hpp"

namespace zarn::model_cache {
namespace {

bool is_model_id_char(char c) noexcept {
  return text::is_ascii_alnum(c) || c == '.' || c == '_' || c == ':' || c == '-';
}

}  // namespace

bool is_valid_managed_model_id(std::string_view model_id) noexcept {
  return !model_id.empty() && model_id != "." && model_id != ".." && std::ranges::all_of(model_id, is_model_id_char);
}

void check_repository_name(std::string_view repository) {
  const auto slash = repository.find('/');
  // The npos test must come first: for "name", slash + 1 wraps round to 0, so both halves would be
  // the whole text and pass. "a/b/c" fails because the second half, "b/c", holds a "/".
  const bool valid = slash != std::string_view::npos && !repository.starts_with('-') &&
                     is_valid_managed_model_id(repository.substr(0, slash)) &&
                     is_valid_managed_model_id(repository.substr(slash + 1));
  if (!valid) throw Error(fmt::format("invalid Hugging Face repository '{}': expected owner/name", repository));
}

void ensure_inside_cache_root(const std::filesystem::path& root, const std::filesystem::path& path) {
  const std::filesystem::path relative = path.lexically_normal().lexically_relative(root.lexically_normal());
  // Compares whole components: under "/c/m", the path "/c/m/../x" becomes "../x" and is refused,
  // while a folder named "..x" passes. An empty result must be ruled out before its first
  // component is read.
  const bool inside = !relative.empty() && relative != "." && *relative.begin() != "..";
  if (!inside) {
    throw Error(fmt::format("{} lies outside the managed model cache {}", paths::path_text(path), paths::path_text(root)));
  }
}

}  // namespace zarn::model_cache
