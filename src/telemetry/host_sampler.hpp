#pragma once
// HostTelemetrySampler: the host readings of a telemetry sample (load, CPU usage, memory, swap,
// CPU counts, network traffic) taken from Linux's own files, with the previous CPU and network
// counters kept between samples so that usage and rates cover the time since the last sample
// taken by any caller.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "src/telemetry/loadavg.hpp"
#include "src/telemetry/meminfo.hpp"
#include "src/telemetry/network_counters.hpp"
#include "src/telemetry/proc_stat.hpp"
#include "src/telemetry/proc_text.hpp"

namespace zarn::telemetry {

// Where the readings come from; tests point the roots at a tree of fixture files and drive
// the clock themselves.
struct HostSources {
  std::filesystem::path proc_root = "/proc";
  std::filesystem::path sys_root = "/sys";
  std::function<std::chrono::steady_clock::time_point()> monotonic_now = [] { return std::chrono::steady_clock::now(); };
};

// One refresh of the host figures. Each figure is none when its source could not tell.
struct HostReadings {
  LoadAverages load;
  std::optional<double> cpu_usage_percent;  // since the previous refresh
  std::optional<std::uint32_t> logical_cpus;
  std::optional<std::uint32_t> physical_cores;
  MemInfo memory;
  NetworkSample network;
};

class HostTelemetrySampler {
 public:
  // Takes the first complete reading: the CPU counters, the physical core count (topology is
  // read once; CPU hot-plug is rare and the count is informational) and the interface table.
  explicit HostTelemetrySampler(HostSources sources = {});

  // Refreshes memory, swap and CPU usage, reads the load averages, and samples the network.
  // Thread-safe: callers are serialised by an internal lock held only while the few small
  // /proc files are read, never across a wait.
  HostReadings read();

 private:
  NetworkSample sample_network(std::string& buffer);  // lock held

  std::mutex mutex_;
  HostSources sources_;
  // Read at every sample (lock held).
  proc_text::KeptOpenFile meminfo_;
  proc_text::KeptOpenFile stat_;
  proc_text::KeptOpenFile loadavg_;
  proc_text::KeptOpenFile net_dev_;
  std::optional<CpuTimes> cpu_;  // the baseline of the next CPU usage
  std::optional<std::uint32_t> physical_cores_;
  NetworkCounterTable networks_;
  std::optional<std::chrono::steady_clock::time_point> last_network_sample_at_;
};

}  // namespace zarn::telemetry
