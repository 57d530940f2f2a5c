#pragma once
// Running outside programs synchronously (probes and installation steps) and quoting values
// for the few places where a shell is the job. Blocking: call them off the async threads.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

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

// Runs one installation step (no shell; stdin /dev/null, output captured, no time limit) and
// logs it. Throws `Error`: "failed to run `{program} {args}`" over the system's text when it
// cannot start, "`{program} {args}` failed (status Some(n)|None): stdout: ... stderr: ..." when
// it does not exit with 0.
void run_setup_command(const std::string& program, const std::vector<std::string>& args);

}  // namespace zarn::config
