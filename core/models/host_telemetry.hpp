#pragma once
// One sample of the host's condition (load, CPU, memory, swap, pressure, power, disk, model
// cache, network, GPU, the agent's job counters), sent in heartbeats and progress reports.

#include <cstdint>
#include <optional>

#include "core/wire/codec.hpp"

namespace zarn::models {

// Printed by its variant name in the program's own texts ("memory pressure reported as Warning").
enum class PressureLevel : std::uint8_t { Unknown, Nominal, Warning, Critical };
ZARN_WIRE_ENUM(PressureLevel);

enum class PowerSource : std::uint8_t { Unknown, Ac, Battery };
ZARN_WIRE_ENUM(PowerSource);

struct NodeGpuTelemetry {
  std::uint16_t device_count = 0;
  std::optional<float> utilization_percent;
  std::optional<std::uint64_t> memory_total_mb;
  std::optional<std::uint64_t> memory_used_mb;
  std::optional<float> memory_used_percent;
  std::optional<float> temperature_c;
  std::optional<float> power_watts;
  bool operator==(const NodeGpuTelemetry&) const = default;
};
ZARN_WIRE_RECORD(NodeGpuTelemetry);

// Sizes in megabytes are whole MiB; percentages run from 0 to 100. Every figure but the load
// averages, the pressure levels, the power source and the swap figures is optional and left
// out when none; a float that is not finite is written as null.
struct NodeHostTelemetry {
  std::uint32_t telemetry_schema_version = 2;  // the layout this agent writes
  float loadavg_1m = 0;
  float loadavg_5m = 0;
  float loadavg_15m = 0;
  std::optional<float> cpu_usage_percent;
  std::optional<std::uint16_t> logical_cpu_cores;
  std::optional<std::uint16_t> physical_cpu_cores;
  std::optional<PressureLevel> cpu_pressure;
  PressureLevel memory_pressure = PressureLevel::Unknown;
  std::optional<std::uint64_t> memory_total_mb;
  std::optional<std::uint64_t> memory_used_mb;
  std::optional<std::uint64_t> memory_available_mb;
  std::optional<float> memory_used_percent;
  PressureLevel swap_pressure = PressureLevel::Unknown;
  std::uint64_t swap_used_mb = 0;
  std::uint64_t swap_total_mb = 0;
  std::optional<float> swap_used_percent;
  PressureLevel thermal_pressure = PressureLevel::Unknown;
  PowerSource power_source = PowerSource::Unknown;
  PressureLevel io_pressure = PressureLevel::Unknown;
  std::optional<float> queue_saturation;  // running jobs / granted concurrency
  std::optional<std::uint64_t> disk_total_bytes;
  std::optional<std::uint64_t> disk_free_bytes;
  std::optional<std::uint64_t> disk_used_bytes;
  std::optional<float> disk_used_percent;
  std::optional<std::uint64_t> model_cache_total_bytes;
  std::optional<std::uint64_t> model_cache_bytes;
  std::optional<std::uint64_t> model_cache_limit_bytes;
  std::optional<float> model_cache_used_percent;
  std::optional<std::uint64_t> network_rx_bytes;
  std::optional<std::uint64_t> network_tx_bytes;
  std::optional<double> network_rx_bytes_per_sec;
  std::optional<double> network_tx_bytes_per_sec;
  std::optional<NodeGpuTelemetry> gpu;
  std::optional<std::uint16_t> runtime_active_jobs;
  std::optional<std::uint16_t> runtime_granted_max_concurrency;
  std::optional<std::uint16_t> managed_model_count;
  std::optional<std::uint16_t> managed_model_staged_count;
  std::optional<std::uint16_t> managed_model_downloading_count;
  bool operator==(const NodeHostTelemetry&) const = default;
};
ZARN_WIRE_RECORD(NodeHostTelemetry);

}  // namespace zarn::models
