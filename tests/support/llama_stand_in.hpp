#pragma once
// Stand-ins for the llama.cpp tools (scripts in tests/fixtures/llama/) for what the real tools
// cannot be made to do on demand. Each stand-in runs from a private directory of its own, where
// it reads the behaviour the test chose ("mode") and records its arguments ("argv", each ended
// by a NUL byte) and what it was handed (a prompt file's text, standard input, request bodies).

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace zarn::test_support {

class LlamaStandIn {
 public:
  // `tool` names a script in tests/fixtures/llama/ ("llama-tokenize", "llama-server", ...).
  LlamaStandIn(std::string_view tool, std::string_view mode);

  // The program to give the agent.
  std::string program() const { return (dir_ / tool_).string(); }
  const std::filesystem::path& dir() const noexcept { return dir_.path(); }

  // The arguments of the last run; empty when it never ran.
  std::vector<std::string> argv() const;
  // A file the stand-in wrote, "" when it is not there.
  std::string recorded(std::string_view name) const;
  // Waits until the stand-in was started `count` times in all (the llama-server stand-in notes
  // every start); false when `limit` passed first.
  bool wait_for_starts(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  TempDir dir_;
  std::string tool_;
};

}  // namespace zarn::test_support
