#pragma once
// src/paths: where the agent's files live (home expansion, the default session path; the paths
// derived from it are `Cli` accessors in src/config/config_paths.cpp), and the file helpers
// every subsystem shares: atomic replacement (atomic_write.hpp) and file trees (file_tree.hpp).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::paths {

// "~" alone or a leading "~/" replaced by HOME (left as written while HOME is unset); any
// other text, "~user" and "$HOME" included, is used as written.
std::filesystem::path expand_path(std::string_view text);

// The path as UTF-8 text, invalid bytes replaced by U+FFFD: how a path is written into the
// agent's files and reports.
std::string path_text(const std::filesystem::path& path);

// HOME (or "." when unset) joined with ".config/zarn-agent/session.json".
std::filesystem::path default_session_path();

// `path` with the extension of its file name replaced by `extension` (appended after a "."
// when the name has none; a leading "." does not start an extension). A path without a file
// name (empty, the root, ending in "." or "..") comes back unchanged.
std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension);

// The directory part of `path` ("" for a bare name); none for the root and the empty path.
std::optional<std::filesystem::path> parent_dir(const std::filesystem::path& path);

// Whether `prefix` is a leading part of `path`, compared component by component ("/data" is
// one of "/data/audit" but not of "/database"); "." components and repeated separators count
// for nothing.
bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& prefix);

}  // namespace zarn::paths
