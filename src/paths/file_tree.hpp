#pragma once
// Directory helpers: making a directory private, copying a tree, listing a tree's files.
// All synchronous; failures are `Error`s naming the path over the system's text.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace zarn::paths {

// Mode 0700 on an existing directory (a symbolic link is followed); nothing when it already
// has exactly those permission bits.
void restrict_directory_owner_only(const std::filesystem::path& directory);

// Copies the tree under `source` into `destination` (created with missing ancestors first):
// directories recursively, everything else as a file with its content and permission bits,
// following symbolic links and overwriting existing files. Stops at the first failure.
void copy_dir_all(const std::filesystem::path& source, const std::filesystem::path& destination);

// A regular file found under a tree: its path relative to the root, "/"-separated, as text,
// and its full path.
using CollectedFile = std::pair<std::string, std::filesystem::path>;

// Appends every regular file under `directory` (recursively, in listing order, symbolic links
// and special files skipped) to `files`. Entries appended before a failure stay.
void collect_files_recursive(const std::filesystem::path& root, const std::filesystem::path& directory,
                             std::vector<CollectedFile>& files);

}  // namespace zarn::paths
