// The arithmetic of a telemetry sample: MiB values, percentages, pressure levels, presence
// rules and counters, on hand-made readings.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/wire/to_value.hpp"
#include "src/telemetry/telemetry_assembly.hpp"

namespace zarn::telemetry {
namespace {

using models::ManagedModelInventoryState;
using models::NodeHostTelemetry;
using models::PressureLevel;

constexpr std::uint64_t GiB = 1ull << 30;

TelemetryInputs full_inputs() {
  return TelemetryInputs{
      .active_jobs = 1,
      .granted_max_concurrency = 2,
      .host = {.load = {.one = 0.5, .five = 0.25, .fifteen = 0.125},
               .cpu_usage_percent = 12.5,
               .logical_cpus = 8,
               .physical_cores = 4,
               .memory = {.total_bytes = 16 * GiB, .available_bytes = 4 * GiB, .swap_total_bytes = 0, .swap_free_bytes = 0},
               .network = {.rx_bytes = 10, .tx_bytes = 20}},
      .disk = {.total_bytes = 1000, .available_bytes = 250},
      .cached_bytes = {100, 50},
      .managed = {.states = {}, .cache_limit_bytes = 600},
  };
}

TEST(PressureLevel, Thresholds) {
  EXPECT_EQ(pressure_level_from_ratio(0.0), PressureLevel::Nominal);
  EXPECT_EQ(pressure_level_from_ratio(0.7499), PressureLevel::Nominal);
  EXPECT_EQ(pressure_level_from_ratio(0.75), PressureLevel::Warning);
  EXPECT_EQ(pressure_level_from_ratio(0.8999), PressureLevel::Warning);
  EXPECT_EQ(pressure_level_from_ratio(0.9), PressureLevel::Critical);
  EXPECT_EQ(pressure_level_from_ratio(1.5), PressureLevel::Critical);
}

TEST(TelemetryAssembly, FullSampleInWireForm) {
  const NodeHostTelemetry t = assemble_host_telemetry(full_inputs());
  const nlohmann::json expected = {
      {"telemetry_schema_version", 2},
      {"loadavg_1m", 0.5},
      {"loadavg_5m", 0.25},
      {"loadavg_15m", 0.125},
      {"cpu_usage_percent", 12.5},
      {"logical_cpu_cores", 8},
      {"physical_cpu_cores", 4},
      {"cpu_pressure", "nominal"},
      {"memory_pressure", "warning"},
      {"memory_total_mb", 16384},
      {"memory_used_mb", 12288},
      {"memory_available_mb", 4096},
      {"memory_used_percent", 75.0},
      {"swap_pressure", "unknown"},
      {"swap_used_mb", 0},
      {"swap_total_mb", 0},
      {"thermal_pressure", "unknown"},
      {"power_source", "unknown"},
      {"io_pressure", "unknown"},
      {"queue_saturation", 0.5},
      {"disk_total_bytes", 1000},
      {"disk_free_bytes", 250},
      {"disk_used_bytes", 750},
      {"disk_used_percent", 75.0},
      {"model_cache_total_bytes", 1000},
      {"model_cache_bytes", 150},
      {"model_cache_limit_bytes", 600},
      {"model_cache_used_percent", 25.0},
      {"network_rx_bytes", 10},
      {"network_tx_bytes", 20},
      {"runtime_active_jobs", 1},
      {"runtime_granted_max_concurrency", 2},
      {"managed_model_count", 0},
      {"managed_model_staged_count", 0},
      {"managed_model_downloading_count", 0},
  };
  EXPECT_EQ(wire::to_value(t), expected);
}

TEST(TelemetryAssembly, CpuUsageAndItsLevel) {
  struct Case {
    double usage;
    std::optional<float> reported;
    std::optional<PressureLevel> level;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {74.999, 74.999f, PressureLevel::Nominal},
      {75.0, 75.0f, PressureLevel::Warning},
      {89.99, 89.99f, PressureLevel::Warning},
      {90.0, 90.0f, PressureLevel::Critical},
      {100.0, 100.0f, PressureLevel::Critical},
      {0.0, 0.0f, PressureLevel::Nominal},
      {-0.0, 0.0f, PressureLevel::Nominal},
      {-1.0, std::nullopt, std::nullopt},
      {nan, std::nullopt, std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    TelemetryInputs inputs = full_inputs();
    inputs.host.cpu_usage_percent = c.usage;
    const NodeHostTelemetry t = assemble_host_telemetry(inputs);
    EXPECT_EQ(t.cpu_usage_percent, c.reported) << c.usage;
    EXPECT_EQ(t.cpu_pressure, c.level) << c.usage;
    if (t.cpu_usage_percent) {
      EXPECT_FALSE(std::signbit(*t.cpu_usage_percent)) << "negative zero reads as 0";
    }
  }
  TelemetryInputs unknown = full_inputs();
  unknown.host.cpu_usage_percent.reset();
  EXPECT_EQ(assemble_host_telemetry(unknown).cpu_pressure, std::nullopt);
}

TEST(TelemetryAssembly, MemoryAndSwap) {
  TelemetryInputs inputs = full_inputs();
  inputs.host.memory.available_bytes = 3 * GiB / 2;
  NodeHostTelemetry t = assemble_host_telemetry(inputs);
  EXPECT_EQ(t.memory_pressure, PressureLevel::Critical) << "ratio 0.90625";
  EXPECT_EQ(t.memory_used_mb, 14848u);

  // Available above total (a racy reading) floors used at 0.
  inputs.host.memory.available_bytes = 17 * GiB;
  t = assemble_host_telemetry(inputs);
  EXPECT_EQ(t.memory_used_mb, 0u);
  EXPECT_EQ(t.memory_pressure, PressureLevel::Nominal);

  for (const MemInfo memory : {MemInfo{.total_bytes = 0, .available_bytes = 0}, MemInfo{.total_bytes = 16 * GiB}, MemInfo{}}) {
    inputs.host.memory = memory;
    t = assemble_host_telemetry(inputs);
    EXPECT_EQ(t.memory_pressure, PressureLevel::Unknown);
    EXPECT_FALSE(t.memory_total_mb || t.memory_used_mb || t.memory_available_mb || t.memory_used_percent);
    EXPECT_EQ(t.swap_pressure, PressureLevel::Unknown);
    EXPECT_EQ(t.swap_used_percent, std::nullopt);
  }

  // Less than one MiB of swap, all used: 0 MiB, yet the share and the level are reported.
  inputs.host.memory = {.swap_total_bytes = 1'048'575, .swap_free_bytes = 0};
  t = assemble_host_telemetry(inputs);
  EXPECT_EQ(t.swap_total_mb, 0u);
  EXPECT_EQ(t.swap_used_mb, 0u);
  EXPECT_EQ(t.swap_used_percent, 100.0f);
  EXPECT_EQ(t.swap_pressure, PressureLevel::Critical);

  inputs.host.memory = {.swap_total_bytes = 8 * GiB, .swap_free_bytes = 6 * GiB};
  t = assemble_host_telemetry(inputs);
  EXPECT_EQ(t.swap_total_mb, 8192u);
  EXPECT_EQ(t.swap_used_mb, 2048u);
  EXPECT_EQ(t.swap_used_percent, 25.0f);
  EXPECT_EQ(t.swap_pressure, PressureLevel::Nominal);
}

TEST(TelemetryAssembly, DiskAndModelCache) {
  TelemetryInputs inputs = full_inputs();
  inputs.disk = {};
  inputs.cached_bytes = {};
  inputs.managed.cache_limit_bytes = 0;
  NodeHostTelemetry t = assemble_host_telemetry(inputs);
  EXPECT_FALSE(t.disk_total_bytes || t.disk_free_bytes || t.disk_used_bytes || t.disk_used_percent ||
               t.model_cache_total_bytes);
  EXPECT_EQ(t.model_cache_bytes, 0u) << "present with an empty inventory";
  EXPECT_FALSE(t.model_cache_limit_bytes || t.model_cache_used_percent);

  inputs.disk = {.total_bytes = 0, .available_bytes = 0};
  t = assemble_host_telemetry(inputs);
  EXPECT_EQ(t.disk_used_bytes, 0u);
  EXPECT_EQ(t.disk_used_percent, std::nullopt) << "no share of an empty disk";

  inputs.disk = {.total_bytes = 100, .available_bytes = 150};
  EXPECT_EQ(assemble_host_telemetry(inputs).disk_used_bytes, 0u);

  inputs.cached_bytes = {std::numeric_limits<std::uint64_t>::max(), 5};
  EXPECT_EQ(assemble_host_telemetry(inputs).model_cache_bytes, std::numeric_limits<std::uint64_t>::max());
}

TEST(TelemetryAssembly, ManagedModelCountsAndQueue) {
  using S = ManagedModelInventoryState;
  TelemetryInputs inputs = full_inputs();
  inputs.managed.states = {S::Staged, S::Staged, S::Staged, S::InUse, S::Downloading, S::Downloading, S::Failed};
  inputs.active_jobs = 3;
  NodeHostTelemetry t = assemble_host_telemetry(inputs);
  EXPECT_EQ(t.managed_model_count, 7u);
  EXPECT_EQ(t.managed_model_staged_count, 4u);
  EXPECT_EQ(t.managed_model_downloading_count, 2u);
  EXPECT_EQ(t.queue_saturation, 1.5f);

  inputs.managed.states.assign(70'000, S::Downloading);
  t = assemble_host_telemetry(inputs);
  EXPECT_EQ(t.managed_model_count, std::nullopt);
  EXPECT_EQ(t.managed_model_downloading_count, 65535u);

  inputs.host.logical_cpus = 70'000;
  EXPECT_EQ(assemble_host_telemetry(inputs).logical_cpu_cores, std::nullopt);
}

TEST(TelemetryAssembly, ReducedSample) {
  const nlohmann::json expected = {
      {"telemetry_schema_version", 2},
      {"loadavg_1m", 0.0},
      {"loadavg_5m", 0.0},
      {"loadavg_15m", 0.0},
      {"memory_pressure", "unknown"},
      {"swap_pressure", "unknown"},
      {"swap_used_mb", 0},
      {"swap_total_mb", 0},
      {"thermal_pressure", "unknown"},
      {"power_source", "unknown"},
      {"io_pressure", "unknown"},
      {"queue_saturation", 1.5},
      {"runtime_active_jobs", 3},
      {"runtime_granted_max_concurrency", 2},
  };
  EXPECT_EQ(wire::to_value(reduced_host_telemetry(3, 2)), expected);
  EXPECT_EQ(reduced_host_telemetry(1, 0).queue_saturation, 1.0f) << "a cap of 0 counts as 1";
}

}  // namespace
}  // namespace zarn::telemetry
