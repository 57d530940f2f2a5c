#include "src/paths/file_access.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/error/error.hpp"
#include "core/json/utf8.hpp"
#include "src/paths/os_error.hpp"

namespace zarn::paths {

bool metadata_readable(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::string read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category());
  std::string content;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      throw std::system_error(error, std::generic_category());
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

std::optional<std::string> read_file_if_present(const std::filesystem::path& path) {
  try {
    return read_file(path);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) return std::nullopt;
    throw;
  }
}

std::string read_text_file(const std::filesystem::path& path) {
  std::string content = read_file(path);
  if (!json::utf8::is_valid(content)) throw Error("stream did not contain valid UTF-8");
  return content;
}

void restrict_file_owner_only(const std::filesystem::path& path) {
  if (::chmod(path.c_str(), 0600) != 0) throw_errno(fmt::format("failed to restrict permissions on {}", path.string()));
}

}  // namespace zarn::paths
