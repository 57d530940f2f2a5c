/*
 * Turns the CSV text of the GPU query into one record for the node. The text is first made valid
 * UTF-8, then read line by line, with parse_gpu_metric_f32 deciding field by field whether there
 * is a figure. A field without one leaves its GPU counted but adds nothing to that figure. Memory
 * and power are summed, utilisation is averaged and the highest temperature is kept.
 */
#include "src/telemetry/gpu_telemetry.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/json/utf8.hpp"
#include "core/text/text.hpp"
#include "src/telemetry/proc_text.hpp"
#include "src/telemetry/telemetry_math.hpp"

namespace zarn::telemetry {
namespace {

// A MiB figure as a whole number, truncated; beyond 64 bits it is the largest value.
std::uint64_t whole_mib(float value) {
  // The literal is 2^64, which a float holds exactly. Converting a float that large to 64 bits is
  // undefined, so the test must come before the cast.
  if (value >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

}  // namespace

std::optional<float> parse_gpu_metric_f32(std::string_view field) {
  field = text::trim_ascii(field);
  if (text::equals_ignoring_ascii_case(field, "n/a") || text::equals_ignoring_ascii_case(field, "not supported") ||
      field.find("Not Supported") != std::string_view::npos) {
    return std::nullopt;
  }
  // from_chars takes a minus sign but not a plus sign.
  std::string_view number = field;
  // "+5" is read as 5, but "+-0" keeps its plus and fails; stripped, it would parse as minus zero
  // and pass the sign test below.
  if (number.starts_with('+') && !number.starts_with("+-")) number.remove_prefix(1);
  float value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // The whole field must be used up, so "45 W" is rejected rather than read as 45.
  if (number.empty() || ec != std::errc{} || end != number.data() + number.size()) return std::nullopt;
  // from_chars also accepts "inf" and "nan", and a NaN is not below 0, so the sign test alone
  // would let it through.
  if (!std::isfinite(value) || value < 0) return std::nullopt;
  return value;
}

std::optional<models::NodeGpuTelemetry> parse_nvidia_smi_output(std::string_view output) {
  const std::string text = json::utf8::to_valid_lossy(output);
  std::uint16_t devices = 0;
  float utilization_sum = 0;
  std::uint32_t utilization_count = 0;
  std::uint64_t memory_total = 0;
  std::uint64_t memory_used = 0;
  std::optional<float> temperature;
  float power_sum = 0;
  std::uint32_t power_count = 0;

  for (const std::string_view raw_line : text::split_lines(text)) {
    const std::string_view line = text::trim_ascii(raw_line);
    if (line.empty()) continue;
    const auto fields = text::split_any(line, ",");
    if (fields.size() < 5) continue;
    // Stops at 65535, since wrapping to 0 would look like no GPU at all.
    if (devices < std::numeric_limits<std::uint16_t>::max()) ++devices;
    if (const auto v = parse_gpu_metric_f32(fields[0])) {
      utilization_sum += *v;
      ++utilization_count;
    }
    if (const auto v = parse_gpu_metric_f32(fields[1])) memory_total = saturating_add(memory_total, whole_mib(*v));
    if (const auto v = parse_gpu_metric_f32(fields[2])) memory_used = saturating_add(memory_used, whole_mib(*v));
    // value_or makes the first reading its own maximum.
    if (const auto v = parse_gpu_metric_f32(fields[3])) temperature = std::max(temperature.value_or(*v), *v);
    if (const auto v = parse_gpu_metric_f32(fields[4])) {
      power_sum += *v;
      ++power_count;
    }
  }
  if (devices == 0) return std::nullopt;

  models::NodeGpuTelemetry gpu{.device_count = devices, .temperature_c = temperature};
  // Divides by the GPUs that reported: 80, none and 40 give 60, not 40.
  if (utilization_count != 0) gpu.utilization_percent = utilization_sum / static_cast<float>(utilization_count);
  // A total of 0 would be a zero divisor, so the used figure and the percentage are left out with
  // it.
  if (memory_total != 0) {
    gpu.memory_total_mb = memory_total;
    gpu.memory_used_mb = memory_used;
    gpu.memory_used_percent = percent_of(static_cast<double>(memory_used), static_cast<double>(memory_total));
  }
  if (power_count != 0) gpu.power_watts = power_sum;
  return gpu;
}

}  // namespace zarn::telemetry
