#pragma once
// Flushing what was written to storage, so that a power loss cannot leave a renamed file whose
// content never reached the disk. All blocking.

#include <filesystem>
#include <system_error>

namespace zarn::paths {

// fsync of the file or directory at `path` (links followed); the system's error, none on
// success. A file system that cannot sync a directory (EINVAL) counts as success: a rename
// there is as durable as it allows.
std::error_code sync_to_storage(const std::filesystem::path& path);

// Flushes every regular file and directory under `root` (links not followed), then `root`
// itself. Throws `Error` "failed to sync {path}" over the system's text, and the listing errors
// naming the directory that could not be read.
void sync_tree_to_storage(const std::filesystem::path& root);

}  // namespace zarn::paths
