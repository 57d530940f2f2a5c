#pragma once
// The arithmetic rules shared by every telemetry figure: sums that stop at the largest value
// instead of wrapping, and percentages that are reported only when they are real figures.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "core/types/saturating.hpp"

namespace zarn::telemetry {

using zarn::saturating_add;

// part ÷ whole × 100 worked out in 64-bit floating point and reported as a 32-bit float, or
// none when that float is not finite or is negative.
inline std::optional<float> percent_of(double part, double whole) {
  const auto value = static_cast<float>(part / whole * 100.0);
  if (!std::isfinite(value) || value < 0) return std::nullopt;
  return value;
}

}  // namespace zarn::telemetry
