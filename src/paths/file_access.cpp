/*
 * Reads whole files into strings through plain descriptors, and probes or restricts files by path.
 * The readers share one loop that takes a byte limit: the plain reader passes the largest string
 * size, so only the end of the file stops it, and the agent reader passes its fixed cap. Failures
 * to open or read leave as std::system_error without the path, so a caller has to add it.
 */
#include "src/paths/file_access.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/error/error.hpp"
#include "core/json/utf8.hpp"
#include "core/types/unique_fd.hpp"
#include "src/paths/os_error.hpp"

namespace zarn::paths {

bool metadata_readable(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

namespace {

// Reads `fd` to its end, or until more than `limit` bytes came.
std::string read_descriptor(int fd, std::size_t limit) {
  std::string content;
  char buffer[8192];
  // Going on at exactly `limit` tells a full file from an oversized one: with 1048576 bytes read,
  // one more read either returns 0 or takes the size past the limit, by at most 8192 bytes.
  while (content.size() <= limit) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category());
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

}  // namespace

std::string read_file(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw std::system_error(errno, std::generic_category());
  return read_descriptor(fd.get(), std::string().max_size());
}

std::optional<std::string> read_file_if_present(const std::filesystem::path& path) {
  try {
    return read_file(path);
  } catch (const std::system_error& e) {
    // Absence is learned from the open itself, so no earlier check can go stale.
    if (e.code() == std::errc::no_such_file_or_directory) return std::nullopt;
    throw;
  }
}

std::string read_agent_file(const std::filesystem::path& path) {
  // Non-blocking, so that opening a FIFO does not wait for a writer; a regular file ignores it.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) throw std::system_error(errno, std::generic_category());
  struct stat info {};
  // Asks the open descriptor, not the path, so the file checked is the one read even if the path
  // is replaced meanwhile.
  if (::fstat(fd.get(), &info) != 0) throw std::system_error(errno, std::generic_category());
  if (!S_ISREG(info.st_mode)) throw Error("not a regular file");
  std::string content = read_descriptor(fd.get(), kAgentFileLimit);
  if (content.size() > kAgentFileLimit) throw Error("larger than 1 MiB");
  if (!json::utf8::is_valid(content)) throw Error("stream did not contain valid UTF-8");
  return content;
}

void restrict_file_owner_only(const std::filesystem::path& path) {
  if (::chmod(path.c_str(), 0600) != 0) throw_errno(fmt::format("failed to restrict permissions on {}", path.string()));
}

}  // namespace zarn::paths
