#include "src/telemetry/host_sampler.hpp"

#include <utility>

#include "src/telemetry/cpu_topology.hpp"
#include "src/telemetry/proc_text.hpp"

namespace zarn::telemetry {
namespace {

std::string read_or_empty(const std::filesystem::path& path) { return proc_text::read_file(path).value_or(""); }

}  // namespace

HostTelemetrySampler::HostTelemetrySampler(HostSources sources)
    : sources_(std::move(sources)),
      cpu_(parse_proc_stat(read_or_empty(sources_.proc_root / "stat")).cpu),
      physical_cores_(read_physical_core_count(sources_.sys_root / "devices/system/cpu")),
      networks_(parse_net_dev(read_or_empty(sources_.proc_root / "net/dev"))) {}

HostReadings HostTelemetrySampler::read() {
  const std::lock_guard lock(mutex_);
  HostReadings readings;
  readings.memory = parse_meminfo(read_or_empty(sources_.proc_root / "meminfo"));

  const ProcStat stat = parse_proc_stat(read_or_empty(sources_.proc_root / "stat"));
  if (cpu_ && stat.cpu) readings.cpu_usage_percent = cpu_usage_percent(*cpu_, *stat.cpu);
  // A reading that did not scan keeps the old baseline, so the next one measures from it.
  if (stat.cpu) cpu_ = stat.cpu;
  readings.logical_cpus = stat.logical_cpus;
  readings.physical_cores = physical_cores_;

  readings.load = parse_loadavg(read_or_empty(sources_.proc_root / "loadavg"));
  readings.network = sample_network();
  return readings;
}

NetworkSample HostTelemetrySampler::sample_network() {
  networks_.refresh(parse_net_dev(read_or_empty(sources_.proc_root / "net/dev")));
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
