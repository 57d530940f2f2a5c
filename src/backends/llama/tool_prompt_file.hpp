#pragma once
// A prompt handed to a llama.cpp tool through "--file" instead of "--prompt": other local users
// cannot read it in the process table, and no limit on the length of one argument (128 KiB on
// Linux) applies.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string_view>

#include "src/paths/private_temp.hpp"

namespace zarn::backends {

// An owner-only file in a private temporary directory, removed with this value. Move-only.
class ToolPromptFile {
 public:
  // The tools drop one line feed at the end of a prompt file, so one is added: the tool then
  // reads exactly `prompt`. Throws the errors of the private directory and file.
  static ToolPromptFile write(std::string_view prompt);
  // write() for a task: on the runtime's blocking pool, so that a slow disk holds up only this
  // task, and a cancelled task not even that; on a private io_context without a pool, on the
  // calling thread.
  static boost::asio::awaitable<ToolPromptFile> written(std::string_view prompt);

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  ToolPromptFile(paths::PrivateTempDir dir, std::filesystem::path path)
      : dir_(std::move(dir)), path_(std::move(path)) {}

  paths::PrivateTempDir dir_;
  std::filesystem::path path_;
};

}  // namespace zarn::backends
