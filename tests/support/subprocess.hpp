#pragma once
// Runs a program to its end for a test: arguments as given (no shell), optional standard
// input, a given or inherited environment; returns its exit status and captured output.

#include <optional>
#include <string>
#include <vector>

namespace zarn::test_support {

struct RunOptions {
  std::string stdin_text;
  // When set, the whole environment of the child ("NAME=value" entries); else the test's own.
  std::optional<std::vector<std::string>> environment;
  std::string working_directory;
};

struct RunResult {
  int exit_code = -1;  // the exit status, or 128 + signal number when killed by a signal
  std::string out;
  std::string err;
};

RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options = {});

// Pointers to the strings' texts, null-terminated, as posix_spawn takes argv and envp; valid
// while `strings` lives unchanged.
std::vector<char*> c_strings(const std::vector<std::string>& strings);

// Whether the process whose id the file holds (as decimal text) stops running within a second:
// gone, or a zombie left for its new parent to reap. False when the file holds no id.
bool stops_running(const std::string& pid_file);

// The test process's environment with `changes` applied ("NAME=value" sets, "NAME" removes).
std::vector<std::string> environment_with(const std::vector<std::string>& changes);

}  // namespace zarn::test_support
