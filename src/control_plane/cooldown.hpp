#pragma once
// The agent's one back-off rule: exponential cooldown after consecutive failures, spread by a
// jitter factor taken from the wall clock (no random source).

#include <chrono>
#include <cstdint>
#include <optional>

namespace zarn::control_plane {

// Durations saturate at the largest nanosecond count (about 292 years) instead of wrapping.
using Duration = std::chrono::nanoseconds;

// The wall clock's sub-second nanoseconds since 1970, or none when the clock reads before 1970.
std::optional<std::uint32_t> wall_clock_subsec_nanos();

// `delay` times 0.8 + 0.4 x (sub-second nanoseconds / 10^9) (0.8 before 1970), at least 50 ms;
// zero stays zero. The overload without a clock reading reads the wall clock.
Duration jittered_delay(Duration delay, std::optional<std::uint32_t> subsec_nanos);
Duration jittered_delay(Duration delay);

// base x 2^min(failures - 1, 10) (the base for 0 or 1 failures), capped at `max`, then
// jittered; a capped delay of zero is returned as zero.
Duration failure_cooldown(Duration base, Duration max, std::uint32_t consecutive_failures,
                          std::optional<std::uint32_t> subsec_nanos);
Duration failure_cooldown(Duration base, Duration max, std::uint32_t consecutive_failures);

}  // namespace zarn::control_plane
