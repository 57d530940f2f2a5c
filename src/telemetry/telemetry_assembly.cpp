/*
 * Builds a host telemetry record from figures that were read elsewhere. Assembly starts from the
 * reduced record, which carries the job counters, and each fill step then adds its own group of
 * fields. Percentages and pressure levels keep the record's defaults when the figures behind them
 * are missing or their base is zero, while unknown load averages and swap sizes are written as
 * zero.
 */
#include "src/telemetry/telemetry_assembly.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "src/telemetry/telemetry_math.hpp"

namespace zarn::telemetry {
namespace {

using models::ManagedModelInventoryState;
using models::PressureLevel;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kU16Max = std::numeric_limits<std::uint16_t>::max();

// A count above 65535 becomes unknown here, whereas saturate_u16 reports 65535 for it.
std::optional<std::uint16_t> at_most_u16(std::optional<std::uint32_t> count) {
  if (!count || *count > kU16Max) return std::nullopt;
  return static_cast<std::uint16_t>(*count);
}

std::uint16_t saturate_u16(std::uint64_t count) { return static_cast<std::uint16_t>(std::min(count, kU16Max)); }

std::uint64_t saturating_sum(const std::vector<std::uint64_t>& values) {
  std::uint64_t sum = 0;
  for (const std::uint64_t value : values) sum = saturating_add(sum, value);
  return sum;
}

// The CPU level is judged on the percentage rounded down to two decimals, so 74.999 % stays
// nominal while 75 % is a warning.
PressureLevel cpu_pressure(float usage_percent) {
  // The cast drops the fraction: 74.999 becomes about 7499.9, then 7499, then the ratio 0.7499,
  // which is below the warning bound.
  const float scaled = usage_percent * 100.0f;
  const std::uint64_t hundredths = scaled <= 0 ? 0 : static_cast<std::uint64_t>(scaled);
  return pressure_level_from_ratio(static_cast<double>(hundredths) / 10000.0);
}

void fill_cpu(const HostReadings& host, models::NodeHostTelemetry& t) {
  t.loadavg_1m = static_cast<float>(host.load.one.value_or(0));
  t.loadavg_5m = static_cast<float>(host.load.five.value_or(0));
  t.loadavg_15m = static_cast<float>(host.load.fifteen.value_or(0));
  t.logical_cpu_cores = at_most_u16(host.logical_cpus);
  t.physical_cpu_cores = at_most_u16(host.physical_cores);
  if (host.cpu_usage_percent) {
    const auto usage = static_cast<float>(*host.cpu_usage_percent);
    // This check also guards cpu_pressure, whose cast to an integer has no defined result for NaN
    // or infinity.
    if (std::isfinite(usage) && usage >= 0) {
      t.cpu_usage_percent = usage + 0.0f;  // a negative zero reads as 0
      t.cpu_pressure = cpu_pressure(usage);
    }
  }
}

void fill_memory(const MemInfo& memory, models::NodeHostTelemetry& t) {
  const std::uint64_t total = memory.total_bytes.value_or(0);
  // With an unknown or zero total there is nothing to divide by, so the whole group of memory
  // fields is left alone.
  if (total != 0 && memory.available_bytes) {
    const std::uint64_t available = *memory.available_bytes;
    // Held at 0 because an unsigned difference would wrap to a huge number if the available figure
    // exceeded the total.
    const std::uint64_t used = total > available ? total - available : 0;
    const double ratio = static_cast<double>(used) / static_cast<double>(total);
    t.memory_pressure = pressure_level_from_ratio(ratio);
    // Each figure is rounded down by itself, so the parts may not add up to the total: 3 MiB with
    // 1.5 MiB available gives total 3, used 1, available 1. The ratio and the percentage are taken
    // from the bytes and do not suffer from this.
    t.memory_total_mb = total / kMiB;
    t.memory_used_mb = used / kMiB;
    t.memory_available_mb = available / kMiB;
    t.memory_used_percent = percent_of(static_cast<double>(used), static_cast<double>(total));
  }
  // Without both swap figures nothing is known of swap; it is reported as none configured.
  const bool swap_known = memory.swap_total_bytes && memory.swap_free_bytes;
  const std::uint64_t swap_total = swap_known ? *memory.swap_total_bytes : 0;
  const std::uint64_t swap_free = swap_known ? *memory.swap_free_bytes : 0;
  const std::uint64_t swap_used = swap_total > swap_free ? swap_total - swap_free : 0;
  t.swap_used_mb = swap_used / kMiB;
  t.swap_total_mb = swap_total / kMiB;
  // Without swap the two sizes read 0, but the level and the percentage stay at their defaults,
  // since 0 divided by 0 is no usage.
  if (swap_total != 0) {
    t.swap_pressure = pressure_level_from_ratio(static_cast<double>(swap_used) / static_cast<double>(swap_total));
    t.swap_used_percent = percent_of(static_cast<double>(swap_used), static_cast<double>(swap_total));
  }
}

void fill_disk_and_cache(const TelemetryInputs& in, models::NodeHostTelemetry& t) {
  t.disk_total_bytes = in.disk.total_bytes;
  t.disk_free_bytes = in.disk.available_bytes;
  // One disk reading serves both the disk and the model cache, so the two totals are equal.
  t.model_cache_total_bytes = in.disk.total_bytes;
  if (in.disk.total_bytes && in.disk.available_bytes) {
    const std::uint64_t total = *in.disk.total_bytes;
    const std::uint64_t available = *in.disk.available_bytes;
    const std::uint64_t used = total > available ? total - available : 0;
    t.disk_used_bytes = used;
    // The used bytes are known even for a total of 0; only the percentage needs a base other than
    // zero.
    if (total != 0) t.disk_used_percent = percent_of(static_cast<double>(used), static_cast<double>(total));
  }
  const std::uint64_t cached = saturating_sum(in.cached_bytes);
  t.model_cache_bytes = cached;
  // A limit of 0 means no limit, so neither it nor a share of it is reported. The share is not
  // capped: 15 GiB cached under a limit of 10 GiB reads as 150 percent.
  if (in.managed.cache_limit_bytes != 0) {
    t.model_cache_limit_bytes = in.managed.cache_limit_bytes;
    t.model_cache_used_percent = percent_of(static_cast<double>(cached), static_cast<double>(in.managed.cache_limit_bytes));
  }
}

void fill_managed_counts(const ManagedModelFigures& managed, models::NodeHostTelemetry& t) {
  const auto count = [&](auto predicate) {
    return static_cast<std::uint64_t>(std::count_if(managed.states.begin(), managed.states.end(), predicate));
  };
  // More than 65535 models leave this count at its default, while the two counts by state below
  // stop at 65535.
  if (managed.states.size() <= kU16Max) t.managed_model_count = static_cast<std::uint16_t>(managed.states.size());
  // A model in use counts as staged too, so moving between those two states does not change this
  // figure.
  t.managed_model_staged_count = saturate_u16(count([](ManagedModelInventoryState s) {
    return s == ManagedModelInventoryState::Staged || s == ManagedModelInventoryState::InUse;
  }));
  t.managed_model_downloading_count =
      saturate_u16(count([](ManagedModelInventoryState s) { return s == ManagedModelInventoryState::Downloading; }));
}

}  // namespace

PressureLevel pressure_level_from_ratio(double ratio) {
  // Tested from the highest bound down, so that 0.95 is not taken for a warning. NaN fails both
  // comparisons and reads as nominal.
  if (ratio >= 0.9) return PressureLevel::Critical;
  if (ratio >= 0.75) return PressureLevel::Warning;
  return PressureLevel::Nominal;
}

models::NodeHostTelemetry reduced_host_telemetry(std::uint16_t active_jobs, std::uint16_t granted_max_concurrency) {
  // Raised to 1 so that the division below has a usable divisor; the raised value is also the one
  // reported. The saturation is not capped: 3 active jobs with 2 granted give 1.5.
  granted_max_concurrency = std::max<std::uint16_t>(granted_max_concurrency, 1);
  models::NodeHostTelemetry t;
  t.telemetry_schema_version = 2;
  t.queue_saturation = static_cast<float>(active_jobs) / static_cast<float>(granted_max_concurrency);
  t.runtime_active_jobs = active_jobs;
  t.runtime_granted_max_concurrency = granted_max_concurrency;
  return t;
}

models::NodeHostTelemetry assemble_host_telemetry(const TelemetryInputs& in) {
  models::NodeHostTelemetry t = reduced_host_telemetry(in.active_jobs, in.granted_max_concurrency);
  fill_cpu(in.host, t);
  fill_memory(in.host.memory, t);
  fill_disk_and_cache(in, t);
  t.network_rx_bytes = in.host.network.rx_bytes;
  t.network_tx_bytes = in.host.network.tx_bytes;
  t.network_rx_bytes_per_sec = in.host.network.rx_bytes_per_sec;
  t.network_tx_bytes_per_sec = in.host.network.tx_bytes_per_sec;
  t.gpu = in.gpu;
  fill_managed_counts(in.managed, t);
  return t;
}

}  // namespace zarn::telemetry
