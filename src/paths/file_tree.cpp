/*
 * Walks directory trees to copy them or list their files, and narrows a directory's mode. Copying
 * and listing both go through one iteration helper, which hands each entry with its own,
 * unfollowed status to a callback; the callback recurses for directories. Failures surface as
 * exceptions from any depth, so work done before one stays: copied files remain, and so do listed
 * entries.
 */
#include "src/paths/file_tree.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/error/error.hpp"
#include "core/json/utf8.hpp"
#include "src/paths/os_error.hpp"
#include "src/paths/paths.hpp"

namespace zarn::paths {
namespace fs = std::filesystem;
namespace {

// Calls `visit(entry, status)` for each entry of `directory` in listing order, with the entry's
// own status (links not followed). `unreadable_entry` names the failure of a listing step.
template <class Visit>
void for_each_entry(const fs::path& directory, const std::string& unreadable_entry, Visit visit) {
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) throw_os_error(fmt::format("failed to read {}", directory.string()), ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw_os_error(unreadable_entry, ec);
    const fs::file_status status = it->symlink_status(ec);
    if (ec) throw_os_error(fmt::format("failed to stat {}", it->path().string()), ec);
    visit(it->path(), status);
  }
  // A failed increment turns the iterator into the end iterator, so the loop simply stops and the
  // failure has to be picked up here; otherwise a partial listing would pass for a whole one.
  if (ec) throw_os_error(unreadable_entry, ec);
}

}  // namespace

void restrict_directory_owner_only(const fs::path& directory) {
  struct stat info {};
  if (::stat(directory.c_str(), &info) != 0) throw_errno(fmt::format("failed to stat {}", directory.string()));
  if (!S_ISDIR(info.st_mode)) throw Error(fmt::format("{} is not a directory", directory.string()));
  if ((info.st_mode & 0777) == 0700) return;
  // chmod also clears set-user-ID, set-group-ID and sticky bits, which a private root must not keep.
  if (::chmod(directory.c_str(), 0700) != 0) {
    throw_errno(fmt::format("failed to chmod OpenClaw directory {}", directory.string()));
  }
}

void copy_dir_all(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) throw_os_error(fmt::format("failed to create {}", destination.string()), ec);
  for_each_entry(source, fmt::format("failed to inspect child inside {}", source.string()),
                 [&](const fs::path& entry, const fs::file_status& status) {
                   const fs::path target = destination / entry.filename();
                   // The status is the entry's own, so a link to a directory is not entered. It
                   // goes to copy_file, which follows the link and reports an error for anything
                   // but a regular file.
                   if (fs::is_directory(status)) {
                     copy_dir_all(entry, target);
                     return;
                   }
                   std::error_code copy_error;
                   fs::copy_file(entry, target, fs::copy_options::overwrite_existing, copy_error);
                   if (!copy_error) {
                     // An overwritten file keeps its old mode unless told otherwise.
                     const fs::file_status source_status = fs::status(entry, copy_error);
                     // The source status followed links, so a copied link gets the mode of the
                     // file it points to, matching the content copied.
                     if (!copy_error) fs::permissions(target, source_status.permissions(), copy_error);
                   }
                   if (copy_error) {
                     throw_os_error(fmt::format("failed to copy staged model file from {} to {}", entry.string(),
                                                target.string()),
                                    copy_error);
                   }
                 });
}

void collect_files_recursive(const fs::path& root, const fs::path& directory, std::vector<CollectedFile>& files) {
  for_each_entry(directory, fmt::format("failed to inspect {}", directory.string()),
                 [&](const fs::path& entry, const fs::file_status& status) {
                   if (fs::is_directory(status)) {
                     // `root` is passed on unchanged so that names stay relative to the top: with
                     // root "/a", the file "/a/b/c.txt" is listed as "b/c.txt".
                     collect_files_recursive(root, entry, files);
                   } else if (fs::is_regular_file(status)) {
                     const fs::path relative = starts_with_components(entry, root) ? entry.lexically_relative(root) : entry;
                     // The text can differ from the name on disk, as invalid UTF-8 is replaced and
                     // backslashes become slashes. Open the file through the full path kept beside
                     // it.
                     std::string text = json::utf8::to_valid_lossy(relative.generic_string());
                     std::replace(text.begin(), text.end(), '\\', '/');
                     files.emplace_back(std::move(text), entry);
                   }
                 });
}

}  // namespace zarn::paths
