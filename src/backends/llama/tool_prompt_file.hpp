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
  // reads exactly `prompt`. Written off the I/O thread and removed off it too (see
  // paths::private_temp_dir_with_file), so that a folder that stopped answering holds up only
  // this task, and a stopped task not even that. Throws the errors of the private directory and
  // file.
  static boost::asio::awaitable<ToolPromptFile> written(std::string_view prompt);

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  explicit ToolPromptFile(paths::PrivateTempDir dir) : path_(dir.path() / kFileName), dir_(std::move(dir)) {}

  static constexpr std::string_view kFileName = "prompt.txt";

  std::filesystem::path path_;
  paths::PrivateTempDir dir_;
};

}  // namespace zarn::backends
