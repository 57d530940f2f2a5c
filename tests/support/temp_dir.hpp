#pragma once
// Test helpers for the file system and the environment: a private temporary directory removed
// with everything in it, and environment variables set or unset for one scope.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::test_support {

class TempDir {
 public:
  // Under the system's temporary directory.
  TempDir();
  // Under `base`, made (mode 0700) when missing.
  explicit TempDir(const std::filesystem::path& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A TempDir where no folder above it is writable by other users (the system's temporary
// directory is): under the build tree, or in the home directory when the build tree itself lies
// below such a folder. For the Rust audit's work roots, which must lie so.
class PrivateTempDir : public TempDir {
 public:
  PrivateTempDir();
};

// The permission bits (with set-ID and sticky bits) of `path`, links followed.
unsigned file_mode(const std::filesystem::path& path);

// Whether `path` is gone, or goes within `limit` (removed by a thread of its own, say).
bool gone_within(const std::filesystem::path& path, std::chrono::milliseconds limit);

// Writes `content` to `path` (parents created), replacing it.
void write_file(const std::filesystem::path& path, std::string_view content);
std::string read_file(const std::filesystem::path& path);

// Sets (or, given none, unsets) one variable and restores the old state when it ends.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace zarn::test_support
