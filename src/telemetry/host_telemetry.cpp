/*
 * Takes one telemetry sample by filling a TelemetryInputs step by step and handing it to
 * assemble_host_telemetry. The steps run one after another, so the figures come from slightly
 * different moments. The GPU query comes last, so its wait does not delay the other readings.
 */
#include "src/telemetry/host_telemetry.hpp"

#include <utility>

#include "src/telemetry/gpu_query.hpp"

namespace zarn::telemetry {

boost::asio::awaitable<models::NodeHostTelemetry> host_telemetry(HostTelemetrySampler& sampler,
                                                                 const TelemetryRuntime& runtime,
                                                                 std::uint16_t active_jobs,
                                                                 const config::Environment& env) {
  // The cap is taken first, so a worker limit the caller lowers after this sample does not
  // show in it.
  TelemetryInputs inputs{.active_jobs = active_jobs, .granted_max_concurrency = runtime.effective_max_concurrent_jobs()};
  // Returns before the first wait, with only the job count and the cap to report.
  if (!config::env_flag("ZARN_AGENT_HOST_TELEMETRY_ENABLED", env)) {
    co_return reduced_host_telemetry(inputs.active_jobs, inputs.granted_max_concurrency);
  }
  // A plain call, so the sampler's lock is released before the coroutine can suspend.
  inputs.host = sampler.read();
  inputs.disk = co_await runtime.disk_capacity_snapshot();
  inputs.cached_bytes = co_await runtime.managed_cached_bytes();
  inputs.managed = co_await runtime.managed_model_figures();
  inputs.gpu = co_await collect_gpu_telemetry(env);
  co_return assemble_host_telemetry(inputs);
}

}  // namespace zarn::telemetry
