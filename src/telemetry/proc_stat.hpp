#pragma once
// Parser of /proc/stat: the host-wide CPU time counters and the number of online CPUs, and
// the CPU usage between two readings of those counters.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zarn::telemetry {

// Host-wide CPU time in clock ticks since boot. Guest time is already inside user and nice
// time, so it is not added again.
struct CpuTimes {
  std::uint64_t busy = 0;   // user, nice, system, irq, softirq, steal
  std::uint64_t total = 0;  // busy plus idle and iowait
  bool operator==(const CpuTimes&) const = default;
};

struct ProcStat {
  std::optional<CpuTimes> cpu;               // none when the "cpu" line is missing or malformed
  std::optional<std::uint32_t> logical_cpus;  // the "cpuN" lines; none when there are none
  bool operator==(const ProcStat&) const = default;
};

ProcStat parse_proc_stat(std::string_view text);

// Busy share of the ticks that passed from `previous` to `current`, in percent (0 to 100);
// none when no tick passed or a counter went backwards, since no usage can be measured then.
std::optional<double> cpu_usage_percent(const CpuTimes& previous, const CpuTimes& current);

}  // namespace zarn::telemetry
