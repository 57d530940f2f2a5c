#pragma once
// Reading the output of the `nvidia-smi` GPU query: one CSV line per GPU, summed into the
// node's GPU telemetry.

#include <optional>
#include <string_view>

#include "core/models/host_telemetry.hpp"

namespace zarn::telemetry {

// One field of the query's output: a finite, non-negative decimal number, or none for
// "n/a", "not supported" (any case), anything holding "[Not Supported]", and every text that
// is not such a number ("[N/A]", "", "-1", "inf").
std::optional<float> parse_gpu_metric_f32(std::string_view field);

// The query's standard output: each line with at least five comma-separated fields is one GPU
// (utilisation, total and used memory, temperature, power draw); none when no line has five.
std::optional<models::NodeGpuTelemetry> parse_nvidia_smi_output(std::string_view output);

}  // namespace zarn::telemetry
