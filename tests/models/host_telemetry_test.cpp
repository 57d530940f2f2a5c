/*
 * Pins the JSON written for a host telemetry sample, from a nearly empty one to one with its
 * optional figures filled in, along with the nested GPU record and the names of the level
 * enumerations. The samples are plain structs handed to wire::to_json and compared as whole
 * strings, so order and number formatting matter as much as the values. Non-finite floats are
 * mixed in to show that a figure that is present but not a number becomes null, while an absent
 * one has no key.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/models/host_telemetry.hpp"
#include "tests/support/wire_testing.hpp"

namespace zarn::models {
namespace {

// JSON has no spelling for NaN or infinity, so these two constants check that the writer turns
// both into null. Printing them as nan or inf would make the document unparsable.
constexpr float kNotANumber = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The load averages are plain members, so the NaN one keeps its key with null. 0.2F must print as
// 0.2: widened to double first, it would come out as 0.20000000298023224. The whole number 1
// prints as 1.0, which keeps the field recognizable as a float.
TEST(NodeHostTelemetry, MinimalSampleHasElevenKeys) {
  EXPECT_EQ(wire::to_json(NodeHostTelemetry{.loadavg_1m = kNotANumber, .loadavg_5m = 0.2F, .loadavg_15m = 1}),
            R"({"telemetry_schema_version":2,"loadavg_1m":null,"loadavg_5m":0.2,"loadavg_15m":1.0,)"
            R"("memory_pressure":"unknown","swap_pressure":"unknown","swap_used_mb":0,"swap_total_mb":0,)"
            R"("thermal_pressure":"unknown","power_source":"unknown","io_pressure":"unknown"})");
}

// Designated initializers must follow declaration order, so this list mirrors the struct. The
// figures need not agree with one another, because they are written as given: the cache bytes here
// far exceed the cache limit, and 40000 of 65536 MB is stated as 61.0 percent, not 61.035.
TEST(NodeHostTelemetry, FullSampleKeepsTableOrder) {
  const NodeHostTelemetry full{.loadavg_1m = 1.5F,
                               .loadavg_5m = 1.25F,
                               .loadavg_15m = 0.75F,
                               .cpu_usage_percent = kInf,
                               .logical_cpu_cores = 16,
                               .physical_cpu_cores = 8,
                               .cpu_pressure = PressureLevel::Nominal,
                               .memory_pressure = PressureLevel::Warning,
                               .memory_total_mb = 65536,
                               .memory_used_mb = 40000,
                               .memory_available_mb = 25536,
                               .memory_used_percent = 61.0F,
                               .swap_pressure = PressureLevel::Critical,
                               .swap_used_mb = 100,
                               .swap_total_mb = 2048,
                               .swap_used_percent = 4.8828125F,
                               .thermal_pressure = PressureLevel::Unknown,
                               .power_source = PowerSource::Ac,
                               .io_pressure = PressureLevel::Unknown,
                               .queue_saturation = 0.5F,
                               .disk_total_bytes = 1000,
                               .disk_free_bytes = 400,
                               .disk_used_bytes = 600,
                               .disk_used_percent = 60,
                               .model_cache_total_bytes = 500,
                               .model_cache_bytes = 18446744073709551615ULL,
                               .model_cache_limit_bytes = 300,
                               .model_cache_used_percent = 50,
                               .network_rx_bytes = 10,
                               .network_tx_bytes = 20,
                               .network_rx_bytes_per_sec = 1234.5,
                               .network_tx_bytes_per_sec = 0.1,
                               .gpu = NodeGpuTelemetry{.device_count = 2,
                                                       .utilization_percent = 12.5F,
                                                       .memory_total_mb = 24576,
                                                       .memory_used_mb = 1024,
                                                       .memory_used_percent = 4.1666665F,
                                                       .temperature_c = 55,
                                                       .power_watts = 120.25F},
                               .runtime_active_jobs = 1,
                               .runtime_granted_max_concurrency = 2,
                               .managed_model_count = 3,
                               .managed_model_staged_count = 2,
                               .managed_model_downloading_count = 0};
  // The infinite cpu_usage_percent shows up as null, whereas the minimal sample has no such key.
  // Floats use the shortest text that reads back to the same float: 4.1666665 for the GPU's 1024
  // of 24576 MB, and 4.8828125, which is exactly 100 / 2048 * 100. The downloading count of 0 is
  // kept because it is set.
  EXPECT_EQ(wire::to_json(full),
            R"({"telemetry_schema_version":2,"loadavg_1m":1.5,"loadavg_5m":1.25,"loadavg_15m":0.75,)"
            R"("cpu_usage_percent":null,"logical_cpu_cores":16,"physical_cpu_cores":8,"cpu_pressure":"nominal",)"
            R"("memory_pressure":"warning","memory_total_mb":65536,"memory_used_mb":40000,)"
            R"("memory_available_mb":25536,"memory_used_percent":61.0,"swap_pressure":"critical",)"
            R"("swap_used_mb":100,"swap_total_mb":2048,"swap_used_percent":4.8828125,"thermal_pressure":"unknown",)"
            R"("power_source":"ac","io_pressure":"unknown","queue_saturation":0.5,"disk_total_bytes":1000,)"
            R"("disk_free_bytes":400,"disk_used_bytes":600,"disk_used_percent":60.0,"model_cache_total_bytes":500,)"
            R"("model_cache_bytes":18446744073709551615,"model_cache_limit_bytes":300,)"
            R"("model_cache_used_percent":50.0,"network_rx_bytes":10,"network_tx_bytes":20,)"
            R"("network_rx_bytes_per_sec":1234.5,"network_tx_bytes_per_sec":0.1,"gpu":{"device_count":2,)"
            R"("utilization_percent":12.5,"memory_total_mb":24576,"memory_used_mb":1024,)"
            R"("memory_used_percent":4.1666665,"temperature_c":55.0,"power_watts":120.25},)"
            R"("runtime_active_jobs":1,"runtime_granted_max_concurrency":2,"managed_model_count":3,)"
            R"("managed_model_staged_count":2,"managed_model_downloading_count":0})");
  // A count of zero is a valid reading and keeps its key, and the six unset GPU figures vanish
  // instead of turning into zeros or nulls.
  EXPECT_EQ(wire::to_json(NodeGpuTelemetry{.device_count = 0}), R"({"device_count":0})");
}

// Text for people uses the variant name, here "Critical", and JSON uses the lower-case wire word.
// The expected JSON includes its quotes, since an enumeration on its own is written as a complete
// JSON string.
TEST(NodeHostTelemetry, LevelsPrintVariantNames) {
  EXPECT_EQ(fmt::format("memory pressure reported as {}", PressureLevel::Critical),
            "memory pressure reported as Critical");
  EXPECT_EQ(wire::to_json(PowerSource::Battery), R"("battery")");
}

}  // namespace
}  // namespace zarn::models
