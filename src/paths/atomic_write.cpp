#include "src/paths/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/error/error.hpp"
#include "core/json/utf8.hpp"
#include "core/types/unique_fd.hpp"
#include "core/types/uuid.hpp"
#include "src/paths/file_sync.hpp"
#include "src/paths/os_error.hpp"

namespace zarn::paths {
namespace {

constexpr std::size_t kTemporaryIdDigits = 32;
constexpr std::string_view kTemporarySuffix = ".tmp";

// ".{name}." before the random part of a temporary file name.
std::string temporary_prefix_for(const std::filesystem::path& target) {
  const std::string name = target.filename().string();
  const std::string base = name.empty() || !json::utf8::is_valid(name) ? "atomic" : name;
  return "." + base + ".";
}

std::filesystem::path temporary_path_for(const std::filesystem::path& target) {
  return target.parent_path() /
         (temporary_prefix_for(target) + Uuid::random_v4().to_simple_string() + std::string(kTemporarySuffix));
}

bool is_temporary_name(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kTemporaryIdDigits + kTemporarySuffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(kTemporarySuffix)) return false;
  const std::string_view id = name.substr(prefix.size(), kTemporaryIdDigits);
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The temporary files this process is writing, and the targets whose leftovers it has cleared.
// A temporary file is entered before it is created and left after its rename, so that clearing
// leftovers never takes one from a writer on another thread.
class TemporaryFiles {
 public:
  static TemporaryFiles& instance() {
    static TemporaryFiles files;
    return files;
  }

  void begin(const std::filesystem::path& temporary) {
    const std::lock_guard lock(mutex_);
    writing_.insert(temporary.native());
  }
  void end(const std::filesystem::path& temporary) {
    const std::lock_guard lock(mutex_);
    writing_.erase(temporary.native());
  }
  // True the first time it is asked for `target`.
  bool first_save(const std::filesystem::path& target) {
    const std::lock_guard lock(mutex_);
    return cleared_.insert(target.native()).second;
  }
  // Removes each of `leftovers` that no writer of this process holds.
  void remove_unless_writing(const std::vector<std::filesystem::path>& leftovers) {
    const std::lock_guard lock(mutex_);
    for (const auto& path : leftovers) {
      if (!writing_.contains(path.native())) ::unlink(path.c_str());
    }
  }

 private:
  std::mutex mutex_;
  std::set<std::string> writing_;  // guarded by mutex_
  std::set<std::string> cleared_;  // guarded by mutex_
};

// Leaves the registry on every way out of a write.
class WritingTemporary {
 public:
  explicit WritingTemporary(std::filesystem::path path) : path_(std::move(path)) { TemporaryFiles::instance().begin(path_); }
  ~WritingTemporary() { TemporaryFiles::instance().end(path_); }
  WritingTemporary(const WritingTemporary&) = delete;
  WritingTemporary& operator=(const WritingTemporary&) = delete;
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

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

// The system's text when the directory entry of a rename could not be flushed to storage.
std::optional<std::string> sync_directory(const std::filesystem::path& directory) {
  if (const std::error_code failure = sync_to_storage(directory)) return failure.message();
  return std::nullopt;
}

}  // namespace

void remove_leftover_temporaries(const std::filesystem::path& target) {
  const std::string prefix = temporary_prefix_for(target);
  const std::filesystem::path parent = target.parent_path();
  std::error_code ec;
  std::filesystem::directory_iterator entry(parent.empty() ? std::filesystem::path(".") : parent, ec);
  std::vector<std::filesystem::path> leftovers;
  for (; !ec && entry != std::filesystem::directory_iterator(); entry.increment(ec)) {
    if (is_temporary_name(entry->path().filename().string(), prefix)) leftovers.push_back(entry->path());
  }
  TemporaryFiles::instance().remove_unless_writing(leftovers);
}

void write_atomic_with_permissions(const std::filesystem::path& target, std::string_view content,
                                   Permissions permissions) {
  const std::filesystem::path parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) throw_os_error(fmt::format("failed to create session directory {}", parent.string()), ec);
  }
  if (TemporaryFiles::instance().first_save(target)) remove_leftover_temporaries(target);

  const WritingTemporary temporary(temporary_path_for(target));
  try {
    with_context(fmt::format("failed to write file {}", temporary.path().string()),
                 [&] { write_temporary(temporary.path(), content, permissions); });
  } catch (...) {
    // A half-written temporary file would only pile up beside the target.
    ::unlink(temporary.path().c_str());
    throw;
  }

  if (::rename(temporary.path().c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.path().c_str());
    throw_os_error(fmt::format("failed to atomically replace file {}", target.string()),
                   std::error_code(error, std::generic_category()));
  }

  if (permissions == Permissions::OwnerOnly) {
    // The new content is in place: a directory entry that did not reach storage yet is no
    // reason to report the save as failed (a caller would then drop what it saved).
    if (const auto failure = sync_directory(parent)) {
      spdlog::warn("saved file but failed to sync its directory path={:?} error={:?}", target.string(), *failure);
    }
  }
}

}  // namespace zarn::paths
