#pragma once
// What one process has used: its CPU time (user and system) and its resident memory, read from
// /proc/<pid>/stat. Progress reports measure the agent and the child process that runs a job.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace zarn::telemetry {

struct ProcessUsage {
  std::uint64_t cpu_time_ms = 0;
  std::uint64_t rss_bytes = 0;
  bool operator==(const ProcessUsage&) const = default;
};

// The figures of one /proc/<pid>/stat text: utime + stime (fields 14 and 15, in clock ticks) and
// rss (field 24, in pages). The command name in parentheses may hold blanks and parentheses, so
// fields are counted from its last ")". None when the text does not have those fields.
std::optional<ProcessUsage> parse_process_stat(std::string_view stat, std::uint64_t ticks_per_second,
                                               std::uint64_t page_bytes);

// The figures of a running process; none when it has gone or /proc cannot be read.
std::optional<ProcessUsage> read_process_usage(pid_t pid);

}  // namespace zarn::telemetry
