#include "src/paths/paths.hpp"

#include <cstdlib>
#include <string>

#include "core/json/utf8.hpp"

namespace zarn::paths {
namespace {

// `path` as text without trailing separators ("/" stays "/").
std::string_view without_trailing_slashes(std::string_view text) {
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  return text;
}

// A component that names something: not the empty one a trailing separator leaves, not ".".
bool significant(const std::filesystem::path& component) {
  return !component.empty() && component.native() != ".";
}

}  // namespace

std::filesystem::path expand_path(std::string_view text) {
  const char* home = std::getenv("HOME");
  if (home != nullptr) {
    if (text == "~") return std::filesystem::path(home);
    // path::operator/ adds a separator only when needed and lets an absolute rest win.
    if (text.starts_with("~/")) return std::filesystem::path(home) / std::filesystem::path(text.substr(2));
  }
  return std::filesystem::path(text);
}

std::string path_text(const std::filesystem::path& path) { return json::utf8::to_valid_lossy(path.native()); }

std::filesystem::path default_session_path() {
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : ".") / ".config" / "zarn-agent" / "session.json";
}

std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension) {
  const std::string_view text = without_trailing_slashes(path.native());
  const std::size_t slash = text.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return path;
  const std::size_t dot = name.rfind('.');
  const std::size_t stem_end = (dot == std::string_view::npos || dot == 0) ? text.size() : text.size() - name.size() + dot;
  std::string out(text.substr(0, stem_end));
  out += '.';
  out += extension;
  return std::filesystem::path(std::move(out));
}

std::optional<std::filesystem::path> parent_dir(const std::filesystem::path& path) {
  const std::string_view text = without_trailing_slashes(path.native());
  if (text.empty() || text == "/") return std::nullopt;
  const std::size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::filesystem::path();
  return std::filesystem::path(without_trailing_slashes(text.substr(0, slash == 0 ? 1 : slash)));
}

bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& prefix) {
  // A walk over the components the paths already hold, copying none: every heartbeat matches
  // its directories against each mount point of the host.
  auto p = path.begin();
  auto q = prefix.begin();
  for (;; ++p, ++q) {
    while (q != prefix.end() && !significant(*q)) ++q;
    if (q == prefix.end()) return true;
    while (p != path.end() && !significant(*p)) ++p;
    // Compared as paths, not as text: "//" and "/" are the same root.
    if (p == path.end() || *p != *q) return false;
  }
}

}  // namespace zarn::paths
