#pragma once
// GPU figures from `nvidia-smi`: one query, one CSV line per GPU, summed into the node's
// GPU telemetry.

#include <optional>
#include <string_view>

namespace zarn::heartbeat {

// One field of the query's output: a finite, non-negative decimal number, or none for
// "n/a", "not supported" (any case), anything holding "[Not Supported]", and every text that
// is not such a number ("[N/A]", "", "-1", "inf").
std::optional<float> parse_gpu_metric_f32(std::string_view field);

}  // namespace zarn::heartbeat
