#pragma once
// Running outside programs synchronously (probes and installation steps) and quoting values
// for the few places where a shell is the job. Blocking: call them off the async threads.

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "src/async/process.hpp"

namespace zarn::config {

// `text` in single quotes, each ' inside written as '"'"', so a POSIX shell reads back exactly
// `text` whatever it holds.
std::string shell_quote(std::string_view text);

// Whether `program --help` (looked up on PATH when the name has no "/") starts and exits with
// status 0. Standard input is /dev/null and the output is discarded; no time limit.
bool command_works(const std::string& program);

// command_works, bounded: a program still running after `time_limit` is killed (with its
// process group) and counts as not working.
bool command_works_within(const std::string& program, std::chrono::milliseconds time_limit);

// Whether `program` with `args` exits with 0 within `time_limit` (output discarded, stdin
// /dev/null); one that cannot start or is killed at the limit did not succeed.
bool command_succeeds_within(const std::string& program, const std::vector<std::string>& args,
                             std::chrono::milliseconds time_limit);

struct SetupCommandOptions {
  // A run still going after this long is killed, with its process group, and fails.
  std::chrono::milliseconds time_limit = std::chrono::minutes(20);
  // Set in the command's environment on top of the agent's own.
  std::map<std::string, std::string> environment;
};

// Runs one installation step (no shell; stdin /dev/null, so it can never wait for an answer;
// output captured) and logs it. Throws `Error`: "failed to run `{program} {args}`" over the
// system's text when it cannot start, "`{program} {args}` timed out after {}s" when it outlives
// the time limit, "`{program} {args}` failed (status Some(n)|None): stdout: ... stderr: ..."
// when it does not exit with 0.
void run_setup_command(const std::string& program, const std::vector<std::string>& args,
                       const SetupCommandOptions& options = {});

// Runs `argv` (argv[0] looked up on PATH) with the agent's own standard streams, so the
// program talks to the operator's terminal, and waits for it. No time limit. Throws
// std::system_error when it cannot start.
async::ExitStatus run_with_inherited_stdio(const std::vector<std::string>& argv);

struct CapturedRun {
  async::ExitStatus status;
  std::string out;  // the bytes as written
  std::string err;
};

// Runs `argv` (argv[0] looked up on PATH) with standard input from /dev/null and both outputs
// captured whole, and waits for it. No time limit. Throws std::system_error when it cannot start.
CapturedRun run_captured(const std::vector<std::string>& argv);

}  // namespace zarn::config
