/*
 * Tables that give a sample of the host's condition its wire form. Figures the host may be unable
 * to supply are optional and disappear when none, while a small core is required and so is present
 * in each sample written. Pressure levels and the power source go out as lowercase text, and the
 * GPU figures form a nested object with a table of their own. Nothing here measures or checks a
 * value: ranges and units are up to the code that fills the structs.
 */
#include "core/models/host_telemetry.hpp"

#include "core/wire/schema.hpp"

namespace zarn::models {

using wire::field;
using wire::Read;
using wire::Written;

namespace {

// Unknown is a value in its own right with its own wire text. The required pressure fields start
// out as Unknown and are written as "unknown" if nobody sets them, whereas cpu_pressure can also
// be none and then has no key at all.
constexpr auto kPressureLevel = wire::enumeration<PressureLevel>("PressureLevel", {
    {PressureLevel::Unknown, "Unknown", "unknown"},
    {PressureLevel::Nominal, "Nominal", "nominal"},
    {PressureLevel::Warning, "Warning", "warning"},
    {PressureLevel::Critical, "Critical", "critical"},
});

// The power source is a required field of the sample, so a host that cannot tell sends "unknown"
// rather than leaving the key out.
constexpr auto kPowerSource = wire::enumeration<PowerSource>("PowerSource", {
    {PowerSource::Unknown, "Unknown", "unknown"},
    {PowerSource::Ac, "Ac", "ac"},
    {PowerSource::Battery, "Battery", "battery"},
});

// Only the device count is required. A sample that knows of one device and nothing else is written
// as an object with device_count 1 and no other key, so a reader must not take a missing
// temperature or load for zero.
constexpr auto kNodeGpuTelemetry = wire::record<NodeGpuTelemetry>(
    "NodeGpuTelemetry",
    field("device_count", &NodeGpuTelemetry::device_count),
    field("utilization_percent", &NodeGpuTelemetry::utilization_percent, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("memory_total_mb", &NodeGpuTelemetry::memory_total_mb, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("memory_used_mb", &NodeGpuTelemetry::memory_used_mb, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("memory_used_percent", &NodeGpuTelemetry::memory_used_percent, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("temperature_c", &NodeGpuTelemetry::temperature_c, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("power_watts", &NodeGpuTelemetry::power_watts, Written::OmitWhenNone, Read::NoneWhenAbsent));

// The required fields are the schema version, the three load averages, the memory, swap, thermal
// and I/O pressures, the two swap sizes and the power source. A default sample therefore writes
// version 2, zeros and "unknown" texts, and nothing else. An optional float that is none loses its
// key, but one holding NaN keeps the key with null. Mind the scales: queue_saturation is a ratio,
// so 3 running jobs of 4 granted give 0.75, while the fields ending in _percent would show 75 for
// the same share. Keep the key texts stable when renaming members, since peers see only the keys.
constexpr auto kNodeHostTelemetry = wire::record<NodeHostTelemetry>(
    "NodeHostTelemetry",
    field("telemetry_schema_version", &NodeHostTelemetry::telemetry_schema_version),
    field("loadavg_1m", &NodeHostTelemetry::loadavg_1m),
    field("loadavg_5m", &NodeHostTelemetry::loadavg_5m),
    field("loadavg_15m", &NodeHostTelemetry::loadavg_15m),
    field("cpu_usage_percent", &NodeHostTelemetry::cpu_usage_percent, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("logical_cpu_cores", &NodeHostTelemetry::logical_cpu_cores, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("physical_cpu_cores", &NodeHostTelemetry::physical_cpu_cores, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("cpu_pressure", &NodeHostTelemetry::cpu_pressure, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("memory_pressure", &NodeHostTelemetry::memory_pressure),
    field("memory_total_mb", &NodeHostTelemetry::memory_total_mb, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("memory_used_mb", &NodeHostTelemetry::memory_used_mb, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("memory_available_mb", &NodeHostTelemetry::memory_available_mb, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("memory_used_percent", &NodeHostTelemetry::memory_used_percent, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("swap_pressure", &NodeHostTelemetry::swap_pressure),
    field("swap_used_mb", &NodeHostTelemetry::swap_used_mb),
    field("swap_total_mb", &NodeHostTelemetry::swap_total_mb),
    field("swap_used_percent", &NodeHostTelemetry::swap_used_percent, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("thermal_pressure", &NodeHostTelemetry::thermal_pressure),
    field("power_source", &NodeHostTelemetry::power_source),
    field("io_pressure", &NodeHostTelemetry::io_pressure),
    field("queue_saturation", &NodeHostTelemetry::queue_saturation, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("disk_total_bytes", &NodeHostTelemetry::disk_total_bytes, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("disk_free_bytes", &NodeHostTelemetry::disk_free_bytes, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("disk_used_bytes", &NodeHostTelemetry::disk_used_bytes, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("disk_used_percent", &NodeHostTelemetry::disk_used_percent, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("model_cache_total_bytes", &NodeHostTelemetry::model_cache_total_bytes,
          Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("model_cache_bytes", &NodeHostTelemetry::model_cache_bytes, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("model_cache_limit_bytes", &NodeHostTelemetry::model_cache_limit_bytes,
          Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("model_cache_used_percent", &NodeHostTelemetry::model_cache_used_percent,
          Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("network_rx_bytes", &NodeHostTelemetry::network_rx_bytes, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("network_tx_bytes", &NodeHostTelemetry::network_tx_bytes, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("network_rx_bytes_per_sec", &NodeHostTelemetry::network_rx_bytes_per_sec,
          Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("network_tx_bytes_per_sec", &NodeHostTelemetry::network_tx_bytes_per_sec,
          Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("gpu", &NodeHostTelemetry::gpu, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("runtime_active_jobs", &NodeHostTelemetry::runtime_active_jobs, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("runtime_granted_max_concurrency", &NodeHostTelemetry::runtime_granted_max_concurrency,
          Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("managed_model_count", &NodeHostTelemetry::managed_model_count, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("managed_model_staged_count", &NodeHostTelemetry::managed_model_staged_count,
          Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("managed_model_downloading_count", &NodeHostTelemetry::managed_model_downloading_count,
          Written::OmitWhenNone, Read::NoneWhenAbsent));

}  // namespace

// The two enums and the GPU record are bound here next to the sample that contains them. The
// tables have internal linkage, so other source files reach them only through what these macros
// provide for the types.
ZARN_WIRE_ENUM_IMPL(PressureLevel, kPressureLevel)
ZARN_WIRE_ENUM_IMPL(PowerSource, kPowerSource)
ZARN_WIRE_RECORD_IMPL(NodeGpuTelemetry, kNodeGpuTelemetry)
ZARN_WIRE_RECORD_IMPL(NodeHostTelemetry, kNodeHostTelemetry)

}  // namespace zarn::models
