#pragma once
// The names the control plane hands the model manager before they reach the file system or a
// tool's argument list: a model id becomes a directory under the managed model cache, and a
// repository name follows "--hf-repo" or "--model". Each is refused unless it has the one plain
// shape it is meant to have, and no path is removed, copied or renamed unless it lies strictly
// inside the cache root.

#include <filesystem>
#include <string_view>

namespace zarn::model_cache {

// The answer to an order whose model id fails `is_valid_managed_model_id`.
inline constexpr std::string_view kInvalidModelIdText = "invalid model id";

// Whether `model_id` is one normal path component: not empty, not "." or "..", and only ASCII
// letters, digits, ".", "_", ":" and "-" (so no "/", "\\" or NUL).
bool is_valid_managed_model_id(std::string_view model_id) noexcept;

// Throws `Error` "invalid Hugging Face repository '{}': expected owner/name" unless
// `repository` is two components that each pass `is_valid_managed_model_id`, joined by one
// "/", and does not start with "-" (a tool would read it as an option).
void check_repository_name(std::string_view repository);

// Throws `Error` "{path} lies outside the managed model cache {root}" unless `path` names
// something strictly below `root` once both are normalised lexically (links are not resolved:
// what would be removed is the entry at that name).
void ensure_inside_cache_root(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace zarn::model_cache
