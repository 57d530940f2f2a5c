/*
 * Flushes single paths or whole trees with fsync, on a descriptor opened just for that. The tree
 * walk syncs the children before the directory that holds them and throws on failure, where the
 * single-path call hands back a code.
 */
#include "src/paths/file_sync.hpp"

#include <fcntl.h>

#include <fmt/format.h>

#include <cerrno>

#include "core/types/unique_fd.hpp"
#include "src/paths/os_error.hpp"
#include "src/paths/paths.hpp"

namespace zarn::paths {
namespace fs = std::filesystem;

std::error_code sync_to_storage(const fs::path& path) {
  // The parent_path() of a bare name such as "a.txt" is empty; its entry lies in the current
  // directory.
  const fs::path target = path.empty() ? fs::path(".") : path;
  const UniqueFd fd(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0 || (::fsync(fd.get()) != 0 && errno != EINVAL)) return {errno, std::generic_category()};
  return {};
}

void sync_tree_to_storage(const fs::path& root) {
  std::error_code error;
  if (fs::is_directory(fs::symlink_status(root, error))) {
    fs::directory_iterator entries(root, error);
    if (error) throw_os_error(fmt::format("failed to read {}", path_text(root)), error);
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
      const fs::file_status status = entries->symlink_status(error);
      if (error) break;
      // Other kinds are passed over: opening a FIFO read-only, for one, would wait for a writer.
      if (fs::is_directory(status) || fs::is_regular_file(status)) sync_tree_to_storage(entries->path());
    }
    if (error) throw_os_error(fmt::format("failed to read {}", path_text(root)), error);
  }
  if (const std::error_code failure = sync_to_storage(root)) {
    throw_os_error(fmt::format("failed to sync {}", path_text(root)), failure);
  }
}

}  // namespace zarn::paths
