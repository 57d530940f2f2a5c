#pragma once
// The arithmetic of a telemetry sample: from the host readings, the disk and managed-model
// figures, the GPU figures and the job counters to the `NodeHostTelemetry` the node reports,
// with MiB values, percentages and pressure levels. Pure, so it is tested on its own.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/models/host_telemetry.hpp"
#include "core/models/node_inventory.hpp"
#include "src/telemetry/disk_capacity.hpp"
#include "src/telemetry/host_sampler.hpp"

namespace zarn::telemetry {

// Below 0.75 nominal, from 0.75 below 0.9 warning, from 0.9 critical; one pair of thresholds
// serves CPU, memory and swap.
models::PressureLevel pressure_level_from_ratio(double ratio);

// One look at the managed-model state.
struct ManagedModelFigures {
  std::vector<models::ManagedModelInventoryState> states;  // one per model of the inventory
  std::uint64_t cache_limit_bytes = 0;                      // the `model_cache_max_bytes` setting; 0: no limit
};

// Everything a full sample is assembled from.
struct TelemetryInputs {
  std::uint16_t active_jobs = 0;
  std::uint16_t granted_max_concurrency = 1;  // at least 1
  HostReadings host;
  DiskCapacity disk;
  std::vector<std::uint64_t> cached_bytes;  // of each managed model
  ManagedModelFigures managed;
  std::optional<models::NodeGpuTelemetry> gpu;
};

models::NodeHostTelemetry assemble_host_telemetry(const TelemetryInputs& inputs);

// The sample sent while host telemetry is switched off: the job counters, zero loads and swap,
// every level unknown, nothing else.
models::NodeHostTelemetry reduced_host_telemetry(std::uint16_t active_jobs, std::uint16_t granted_max_concurrency);

}  // namespace zarn::telemetry
