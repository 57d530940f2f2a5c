#pragma once
// A temporary directory that only the agent's user can enter, for what must not be read by
// other local users nor pass through the process table: prompts handed to the llama.cpp tools,
// the key of a resident server. Removed with everything in it when its owner goes away.

#include <filesystem>
#include <string_view>

namespace zarn::paths {

// Move-only. Not thread-safe: one owner writes into it.
class PrivateTempDir {
 public:
  // Where the directory is removed when its owner lets go: on the owner's thread, or on a thread
  // of its own, for an owner on an I/O thread, which must not wait for a folder that stopped
  // answering (should no thread be made, on the owner's).
  enum class Removal { Here, OwnThread };

  // A new directory "{prefix}XXXXXX" (mode 0700) under the system's temporary directory
  // (TMPDIR, else /tmp). Throws `Error` "failed to create private temporary directory under
  // {dir}" over the system's text.
  static PrivateTempDir create(std::string_view prefix, Removal removal = Removal::Here);

  PrivateTempDir(PrivateTempDir&& other) noexcept;
  PrivateTempDir& operator=(PrivateTempDir&& other) noexcept;
  ~PrivateTempDir();

  const std::filesystem::path& path() const noexcept { return path_; }

  // Writes `content` to a new file `name` inside (mode 0600, never through an existing file or
  // link) and returns its path. Throws `Error` "failed to write private file {path}" over the
  // system's text.
  std::filesystem::path write_file(std::string_view name, std::string_view content) const;

 private:
  PrivateTempDir(std::filesystem::path path, Removal removal) : path_(std::move(path)), removal_(removal) {}
  void remove() noexcept;

  std::filesystem::path path_;
  Removal removal_;
};

}  // namespace zarn::paths
