#pragma once
// Taking one telemetry sample of the node: the cap first, then the host readings, the disk
// holding the model cache, the managed models and, with no lock held, the GPU query.

#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/models/host_telemetry.hpp"
#include "src/config/environment.hpp"
#include "src/telemetry/host_sampler.hpp"
#include "src/telemetry/telemetry_assembly.hpp"

namespace zarn::telemetry {

// What a sample needs of the inference runtime and its managed-model state; the runtime
// implements it. Each call takes the lock it needs and releases it before returning, so a
// sample never holds two locks at once.
class TelemetryRuntime {
 public:
  virtual ~TelemetryRuntime() = default;
  // The concurrency cap granted right now; at least 1.
  virtual std::uint16_t effective_max_concurrent_jobs() const = 0;
  // The disk holding the model cache root.
  virtual boost::asio::awaitable<DiskCapacity> disk_capacity_snapshot() const = 0;
  // The cached bytes of each managed model.
  virtual boost::asio::awaitable<std::vector<std::uint64_t>> managed_cached_bytes() const = 0;
  virtual boost::asio::awaitable<ManagedModelFigures> managed_model_figures() const = 0;
};

// One sample. With ZARN_AGENT_HOST_TELEMETRY_ENABLED reading off it is the reduced sample,
// taken without touching the sampler, the runtime's locks or `nvidia-smi`. Never fails; a
// source that cannot deliver leaves its figures out.
boost::asio::awaitable<models::NodeHostTelemetry> host_telemetry(
    HostTelemetrySampler& sampler, const TelemetryRuntime& runtime, std::uint16_t active_jobs,
    const config::Environment& env = config::Environment::process());

}  // namespace zarn::telemetry
