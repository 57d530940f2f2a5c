#include "src/telemetry/host_sampler.hpp"

#include <utility>

#include "src/telemetry/cpu_topology.hpp"
#include "src/telemetry/proc_text.hpp"

namespace zarn::telemetry {
namespace {

std::string read_or_empty(proc_text::KeptOpenFile& file) { return file.read().value_or(""); }

}  // namespace

HostTelemetrySampler::HostTelemetrySampler(HostSources sources)
    : sources_(std::move(sources)),
      meminfo_(sources_.proc_root / "meminfo"),
      stat_(sources_.proc_root / "stat"),
      loadavg_(sources_.proc_root / "loadavg"),
      net_dev_(sources_.proc_root / "net/dev"),
      cpu_(parse_proc_stat(read_or_empty(stat_)).cpu),
      physical_cores_(read_physical_core_count(sources_.sys_root / "devices/system/cpu")),
      networks_(parse_net_dev(read_or_empty(net_dev_))) {}

HostReadings HostTelemetrySampler::read() {
  const std::lock_guard lock(mutex_);
  HostReadings readings;
  readings.memory = parse_meminfo(read_or_empty(meminfo_));

  const ProcStat stat = parse_proc_stat(read_or_empty(stat_));
  if (cpu_ && stat.cpu) readings.cpu_usage_percent = cpu_usage_percent(*cpu_, *stat.cpu);
  // A reading that did not scan keeps the old baseline, so the next one measures from it.
  if (stat.cpu) cpu_ = stat.cpu;
  readings.logical_cpus = stat.logical_cpus;
  readings.physical_cores = physical_cores_;

  readings.load = parse_loadavg(read_or_empty(loadavg_));
  readings.network = sample_network();
  return readings;
}

NetworkSample HostTelemetrySampler::sample_network() {
  networks_.refresh(parse_net_dev(read_or_empty(net_dev_)));
  const auto now = sources_.monotonic_now();
  const auto previous = std::exchange(last_network_sample_at_, now);
  std::optional<double> elapsed_seconds;
  if (previous) {
    const auto elapsed = now > *previous ? now - *previous : std::chrono::steady_clock::duration::zero();
    elapsed_seconds = std::chrono::duration<double>(elapsed).count();
  }
  return networks_.sample(elapsed_seconds);
}

}  // namespace zarn::telemetry
