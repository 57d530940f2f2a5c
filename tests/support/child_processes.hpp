#pragma once
// The processes a process under test started, read from /proc: which tool servers it still runs.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::test_support {

// The whole content of a file under /proc (which reports no size); empty when it cannot be read.
std::string proc_file_text(const std::filesystem::path& path);

// The pids of the running children of `parent` (zombies left out).
std::vector<pid_t> child_processes(pid_t parent);

// The pids of the running children of `parent` whose program's file name is `program` (zombies
// left out: whether one was reaped is a question of its own).
std::vector<pid_t> child_processes_named(pid_t parent, std::string_view program);

// The running children of `parent` that hold `file` open, whether or not it was removed since,
// once none does or `limit` has passed (a killed child closes its files a moment later).
std::vector<pid_t> children_holding(pid_t parent, const std::filesystem::path& file, std::chrono::milliseconds limit);

// Whether `pid` runs no more within `limit`: it is gone, or a zombie (an orphan whose new parent
// has not reaped it yet).
bool stopped_running_within(pid_t pid, std::chrono::milliseconds limit);

// Whether `pid` has left the process table (it ended and its parent reaped it) within `limit`:
// a dropped child is killed at once but reaped a moment later, off the agent's I/O thread.
bool reaped_within(pid_t pid, std::chrono::milliseconds limit);

}  // namespace zarn::test_support
