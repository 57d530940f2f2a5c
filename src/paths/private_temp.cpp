/*
 * Makes a uniquely named directory, writes new files into it and deletes the tree when the owning
 * object is destroyed or assigned over. An empty path_ marks an object that owns nothing: a move
 * leaves the source in that state and remove() returns at once on it, so each tree is handed to
 * removal once. Failing to create or write throws, while errors from the deletion itself are
 * dropped, as it runs from a destructor.
 */
#include "src/paths/private_temp.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "src/paths/os_error.hpp"

namespace zarn::paths {

namespace fs = std::filesystem;

PrivateTempDir PrivateTempDir::create(std::string_view prefix, Removal removal) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  // mkdtemp overwrites the six X's in place, so the name needs a mutable buffer, which afterwards
  // holds the real path.
  std::string templ = (base / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp makes the directory with mode 0700 whatever the umask.
  if (::mkdtemp(templ.data()) == nullptr) {
    throw_errno(fmt::format("failed to create private temporary directory under {}", base.string()));
  }
  return PrivateTempDir(fs::path(templ), removal);
}

PrivateTempDir::PrivateTempDir(PrivateTempDir&& other) noexcept
    : path_(std::exchange(other.path_, {})), removal_(other.removal_) {}

PrivateTempDir& PrivateTempDir::operator=(PrivateTempDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    removal_ = other.removal_;
  }
  return *this;
}

PrivateTempDir::~PrivateTempDir() { remove(); }

void PrivateTempDir::remove() noexcept {
  if (path_.empty()) return;
  // The lambda owns the path, so a detached thread can outlive this object.
  auto remove_all = [path = std::exchange(path_, {})] {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  };
  if (removal_ == Removal::OwnThread) {
    try {
      // Nobody waits for it: a removal that hangs holds its thread alone.
      std::thread(remove_all).detach();
      return;
    } catch (const std::system_error&) {
      // No thread to spare: removed here.
    }
  }
  remove_all();
}

fs::path PrivateTempDir::write_file(std::string_view name, std::string_view content) const {
  const fs::path target = path_ / name;
  const auto fail = [&target] { throw_errno(fmt::format("failed to write private file {}", target.string())); };
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fail();
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, which fail() reads for its message.
      const int error = errno;
      ::close(fd);
      errno = error;
      fail();
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) fail();
  return target;
}

}  // namespace zarn::paths
