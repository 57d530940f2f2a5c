/*
 * Turns a count of consecutive failures into a waiting time: the base is doubled per failure,
 * capped, then jittered. The arithmetic runs in floating-point seconds and returns through
 * from_seconds, which saturates. Overloads that take the nanoseconds give repeatable results; the
 * others read the clock and forward.
 */
#include "src/control_plane/cooldown.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zarn::control_plane {

namespace {

constexpr double kNanosPerSecond = 1e9;
constexpr double kMinimumJitteredSeconds = 0.05;

double to_seconds(Duration d) {
  // Split so that a long duration's nanosecond count is not squeezed into a double whole.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / kNanosPerSecond;
}

// Rounded to the nearest nanosecond, ties to even (the default rounding mode of nearbyint).
Duration from_seconds(double seconds) {
  const double nanos = std::nearbyint(seconds * kNanosPerSecond);
  // The limit rounds up to 2^63 as a double, so >= catches each value too large for the cast.
  if (nanos >= static_cast<double>(std::numeric_limits<Duration::rep>::max())) return Duration::max();
  return Duration(static_cast<Duration::rep>(nanos));
}

}  // namespace

std::optional<std::uint32_t> wall_clock_subsec_nanos() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A negative remainder would wrap in the unsigned cast below.
  if (since_epoch < Duration::zero()) return std::nullopt;
  const auto nanos = std::chrono::duration_cast<Duration>(since_epoch);
  return static_cast<std::uint32_t>(nanos.count() % 1'000'000'000);
}

Duration jittered_delay(Duration delay, std::optional<std::uint32_t> subsec_nanos) {
  // Returned early, or the minimum would turn zero into 50 ms.
  if (delay == Duration::zero()) return delay;
  const double factor = subsec_nanos ? 0.8 + (static_cast<double>(*subsec_nanos) / kNanosPerSecond) * 0.4 : 0.8;
  return from_seconds(std::max(to_seconds(delay) * factor, kMinimumJitteredSeconds));
}

Duration jittered_delay(Duration delay) { return jittered_delay(delay, wall_clock_subsec_nanos()); }

Duration failure_cooldown(Duration base, Duration max, std::uint32_t consecutive_failures,
                          std::optional<std::uint32_t> subsec_nanos) {
  // Testing for <= 1 first keeps 0 - 1 from wrapping. Four failures give exponent 3, so a 5 s base
  // becomes 40 s.
  const std::uint32_t exponent = consecutive_failures <= 1 ? 0 : std::min<std::uint32_t>(consecutive_failures - 1, 10);
  const auto multiplier = static_cast<double>(std::uint32_t{1} << exponent);
  const Duration capped = std::min(from_seconds(to_seconds(base) * multiplier), max);
  if (capped == Duration::zero()) return capped;
  // Jitter follows the cap, so the result can exceed `max` by nearly a fifth.
  return jittered_delay(capped, subsec_nanos);
}

Duration failure_cooldown(Duration base, Duration max, std::uint32_t consecutive_failures) {
  return failure_cooldown(base, max, consecutive_failures, wall_clock_subsec_nanos());
}

}  // namespace zarn::control_plane
