// What one host telemetry sample costs in CPU time on this machine: the /proc readings, the
// disk of the model cache, and the assembly of the record, on a warm sampler as the heartbeat
// and the progress reporters use it. The GPU query is not part of it: it is a child process
// (`nvidia-smi`) whose cost is the driver's, bounded by its time limit.

#include <benchmark/benchmark.h>

#include <filesystem>

#include "src/telemetry/disk_capacity.hpp"
#include "src/telemetry/host_sampler.hpp"
#include "src/telemetry/telemetry_assembly.hpp"

namespace {

using zarn::telemetry::HostTelemetrySampler;

void BM_HostTelemetrySample(benchmark::State& state) {
  HostTelemetrySampler sampler;
  const std::filesystem::path cache_root = std::filesystem::temp_directory_path();
  for (auto _ : state) {
    zarn::telemetry::TelemetryInputs inputs{.active_jobs = 1, .granted_max_concurrency = 2};
    inputs.host = sampler.read();
    inputs.disk = zarn::telemetry::disk_capacity_for(cache_root);
    benchmark::DoNotOptimize(zarn::telemetry::assemble_host_telemetry(inputs));
  }
}
BENCHMARK(BM_HostTelemetrySample)->Unit(benchmark::kMicrosecond);

// The host readings alone.
void BM_HostReadings(benchmark::State& state) {
  HostTelemetrySampler sampler;
  for (auto _ : state) benchmark::DoNotOptimize(sampler.read());
}
BENCHMARK(BM_HostReadings)->Unit(benchmark::kMicrosecond);

}  // namespace
