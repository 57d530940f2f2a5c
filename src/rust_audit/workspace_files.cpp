/*
 * Splits a relative path into components and opens the directories one after another, each
 * relative to the descriptor of the one before, so that the last step works on a directory already
 * held open. Reading, writing and the regular-file test share this walk; creating directories uses
 * it with `create` set. A failed system call becomes an exception through throw_errno, which
 * regular_file_beneath turns into false.
 */
#include "src/rust_audit/workspace_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/text/text.hpp"
#include "core/types/unique_fd.hpp"

namespace zarn::rust_audit {

namespace {

// Call this straight after the failing call, before anything else can change errno.
[[noreturn]] void throw_errno() { throw std::system_error(errno, std::system_category()); }

UniqueFd checked(int fd) {
  if (fd < 0) throw_errno();
  return UniqueFd(fd);
}

// For "a/b/c.txt", `directories` is {"a", "b"} and `name` is "c.txt".
struct Split {
  std::vector<std::string> directories;
  std::string name;
};

// Empty components are dropped, so "a//b/" gives directory "a" and name "b". A path with no
// component left, such as "" or "/", throws invalid_argument.
Split split(std::string_view relative) {
  Split parts;
  for (const std::string_view component : text::split_any(relative, "/")) {
    if (!component.empty()) parts.directories.emplace_back(component);
  }
  if (parts.directories.empty()) throw std::system_error(std::make_error_code(std::errc::invalid_argument));
  parts.name = std::move(parts.directories.back());
  parts.directories.pop_back();
  return parts;
}

// O_NOFOLLOW covers just the last component of a path, so `name` must be a single component for
// the link check to hold.
UniqueFd open_directory_at(int parent, const std::string& name) {
  return checked(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The directory holding the file, walked down from `root` one component at a time.
UniqueFd open_parent(const std::filesystem::path& root, const std::vector<std::string>& directories, bool create) {
  // The root itself may be a symbolic link; the refusal of links begins below it.
  UniqueFd current = checked(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const auto& directory : directories) {
    // EEXIST is accepted whatever stands there, since the open that follows fails on anything but
    // a real directory.
    if (create && ::mkdirat(current.get(), directory.c_str(), 0777) != 0 && errno != EEXIST) throw_errno();
    current = open_directory_at(current.get(), directory);
  }
  return current;
}

// Asks the open descriptor, not the path, so the answer is about the very file that will be read
// or written.
void require_regular(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw_errno();
  if (!S_ISREG(info.st_mode)) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "not a regular file");
}

}  // namespace

void create_directories_beneath(const std::filesystem::path& root, std::string_view relative) {
  Split parts = split(relative);
  // Here the last component is a directory too, so it rejoins the list that open_parent creates
  // and walks.
  parts.directories.push_back(std::move(parts.name));
  open_parent(root, parts.directories, true);
}

// The open already empties an existing file, so a write that fails later leaves partial content
// behind.
void write_file_beneath(const std::filesystem::path& root, std::string_view relative, std::string_view content,
                        mode_t mode) {
  const Split parts = split(relative);
  const UniqueFd parent = open_parent(root, parts.directories, false);
  // Non-blocking, so that a FIFO in the file's place fails the type check instead of hanging the open.
  const UniqueFd file = checked(::openat(parent.get(), parts.name.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  require_regular(file.get());
  while (!content.empty()) {
    const ssize_t written = ::write(file.get(), content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw_errno();
    }
    // A write may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the
    // other 6.
    content.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::string read_file_beneath(const std::filesystem::path& root, std::string_view relative, std::size_t max_bytes) {
  const Split parts = split(relative);
  const UniqueFd parent = open_parent(root, parts.directories, false);
  const UniqueFd file =
      checked(::openat(parent.get(), parts.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  require_regular(file.get());
  std::string content;
  char buffer[64 * 1024];
  while (content.size() < max_bytes) {
    // Asking for no more than what is left keeps the result within the limit: with `max_bytes`
    // 100000, a full first read of 65536 leaves 34464 to ask for.
    const ssize_t n = ::read(file.get(), buffer, std::min(sizeof buffer, max_bytes - content.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno();
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

bool regular_file_beneath(const std::filesystem::path& root, std::string_view relative) {
  try {
    const Split parts = split(relative);
    const UniqueFd parent = open_parent(root, parts.directories, false);
    struct stat info {};
    // A link is examined itself instead of its target, so it does not count as a regular file.
    return ::fstatat(parent.get(), parts.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
  } catch (const std::system_error&) {
    return false;
  }
}

bool lockfile_present(const std::filesystem::path& root) {
  std::error_code ec;
  // symlink_status does not follow the link, so a dangling one still counts as present. With `ec`
  // given, a missing file yields false instead of an exception.
  return std::filesystem::exists(std::filesystem::symlink_status(root / "Cargo.lock", ec));
}

}  // namespace zarn::rust_audit
