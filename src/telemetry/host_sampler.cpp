/*
 * Builds host readings from /proc text, measuring CPU and network use against counters kept from
 * the call before. The constructor sets the first baselines, so the first read() can already give
 * CPU usage, while network rates need a second one. All later changes to the baselines happen
 * inside read() under its lock, and sample_network relies on that lock being held.
 */
#include "src/telemetry/host_sampler.hpp"

#include <utility>

#include "src/telemetry/cpu_topology.hpp"
#include "src/telemetry/proc_text.hpp"

namespace zarn::telemetry {
namespace {

// An unreadable file becomes empty text, which the parsers turn into missing figures instead of an
// error.
std::string_view read_or_empty(proc_text::KeptOpenFile& file, std::string& buffer) {
  return file.read(buffer).value_or(std::string_view());
}

// The buffer dies on return, so what the parser returns must own its data and not point into the
// text.
template <class Parse>
auto parse_file(proc_text::KeptOpenFile& file, Parse parse) {
  std::string buffer;
  return parse(read_or_empty(file, buffer));
}

}  // namespace

// Members are initialised in declaration order, so the files must stay declared before cpu_ and
// networks_, which read through them.
HostTelemetrySampler::HostTelemetrySampler(HostSources sources)
    : sources_(std::move(sources)),
      meminfo_(sources_.proc_root / "meminfo"),
      stat_(sources_.proc_root / "stat"),
      loadavg_(sources_.proc_root / "loadavg"),
      net_dev_(sources_.proc_root / "net/dev"),
      cpu_(parse_file(stat_, parse_proc_stat).cpu),
      physical_cores_(read_physical_core_count(sources_.sys_root / "devices/system/cpu")),
      networks_(parse_file(net_dev_, parse_net_dev)) {}

HostReadings HostTelemetrySampler::read() {
  const std::lock_guard lock(mutex_);
  HostReadings readings;
  // One buffer for the four files: each is parsed before the next is read.
  std::string buffer;
  readings.memory = parse_meminfo(read_or_empty(meminfo_, buffer));

  const ProcStat stat = parse_proc_stat(read_or_empty(stat_, buffer));
  // Must run before cpu_ is replaced below, or the reading would be compared with itself.
  if (cpu_ && stat.cpu) readings.cpu_usage_percent = cpu_usage_percent(*cpu_, *stat.cpu);
  // A reading that did not scan keeps the old baseline, so the next one measures from it.
  if (stat.cpu) cpu_ = stat.cpu;
  readings.logical_cpus = stat.logical_cpus;
  readings.physical_cores = physical_cores_;

  readings.load = parse_loadavg(read_or_empty(loadavg_, buffer));
  readings.network = sample_network(buffer);
  return readings;
}

NetworkSample HostTelemetrySampler::sample_network(std::string& buffer) {
  // Refreshing comes first because sample() reports the difference that the latest refresh made.
  networks_.refresh(parse_net_dev(read_or_empty(net_dev_, buffer)));
  const auto now = sources_.monotonic_now();
  const auto previous = std::exchange(last_network_sample_at_, now);
  std::optional<double> elapsed_seconds;
  if (previous) {
    // A clock that stood still or went back gives zero, for which sample() leaves the rates out.
    const auto elapsed = now > *previous ? now - *previous : std::chrono::steady_clock::duration::zero();
    elapsed_seconds = std::chrono::duration<double>(elapsed).count();
  }
  return networks_.sample(elapsed_seconds);
}

}  // namespace zarn::telemetry
