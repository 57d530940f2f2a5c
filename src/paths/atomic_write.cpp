#include "src/paths/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "core/error/error.hpp"
#include "core/json/utf8.hpp"
#include "core/types/unique_fd.hpp"
#include "core/types/uuid.hpp"
#include "src/paths/file_access.hpp"
#include "src/paths/os_error.hpp"

namespace zarn::paths {
namespace {

std::filesystem::path temporary_path_for(const std::filesystem::path& target) {
  const std::string name = target.filename().string();
  const std::string base = name.empty() || !json::utf8::is_valid(name) ? "atomic" : name;
  return target.parent_path() / fmt::format(".{}.{}.tmp", base, Uuid::random_v4().to_simple_string());
}

[[noreturn]] void throw_system_error() { throw std::system_error(errno, std::generic_category()); }

void write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw_system_error();
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Writes the temporary file; its own errors carry only the system's text, the caller adds
// which file failed.
void write_temporary(const std::filesystem::path& path, std::string_view content, Permissions permissions) {
  const bool owner_only = permissions == Permissions::OwnerOnly;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, owner_only ? 0600 : 0666));
  if (fd.get() < 0) throw_system_error();
  // The create mode passes through the umask and does not apply to an existing file.
  if (owner_only && ::fchmod(fd.get(), 0600) != 0) throw_system_error();
  write_all(fd.get(), content);
  if (owner_only && ::fsync(fd.get()) != 0) throw_system_error();
  if (!fd.close()) throw_system_error();
}

void sync_directory(const std::filesystem::path& directory) {
  const std::filesystem::path dir = directory.empty() ? "." : directory;
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Some file systems cannot sync a directory (EINVAL); the rename is then as durable as they allow.
  if (fd.get() < 0 || (::fsync(fd.get()) != 0 && errno != EINVAL)) {
    throw_errno(fmt::format("failed to sync directory {}", dir.string()));
  }
}

}  // namespace

void write_atomic_with_permissions(const std::filesystem::path& target, std::string_view content,
                                   Permissions permissions) {
  const std::filesystem::path parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) throw_os_error(fmt::format("failed to create session directory {}", parent.string()), ec);
  }

  const std::filesystem::path temporary = temporary_path_for(target);
  try {
    with_context(fmt::format("failed to write file {}", temporary.string()),
                 [&] { write_temporary(temporary, content, permissions); });
  } catch (...) {
    // A half-written temporary file would only pile up beside the target.
    ::unlink(temporary.c_str());
    throw;
  }

  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw_os_error(fmt::format("failed to atomically replace file {}", target.string()),
                   std::error_code(error, std::generic_category()));
  }

  if (permissions == Permissions::OwnerOnly) {
    restrict_file_owner_only(target);
    sync_directory(parent);
  }
}

}  // namespace zarn::paths
