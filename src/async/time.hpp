#pragma once
// Durations and sleeps that never overflow: every wait in the agent is computed from
// configured numbers of seconds or milliseconds, which may be as large as 2^64 - 1.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>

namespace zarn::async {

// The longest wait the agent ever schedules (about a century). Adding it to the monotonic
// clock's current reading cannot overflow, so a huge configured period means "practically never".
inline constexpr std::chrono::nanoseconds kMaxWait = std::chrono::hours(24 * 365 * 100);

// `count` units of `Unit` as a duration, capped at kMaxWait. The cap is applied to the count,
// before any conversion: a count that fits `Unit` may still overflow once it is nanoseconds.
template <class Unit>
constexpr std::chrono::nanoseconds saturating_duration(std::uint64_t count) noexcept {
  constexpr auto kMaxCount = static_cast<std::uint64_t>(std::chrono::duration_cast<Unit>(kMaxWait).count());
  if (count >= kMaxCount) return kMaxWait;
  return Unit(static_cast<typename Unit::rep>(count));
}

// `seconds` or `milliseconds` as a duration, capped at kMaxWait.
std::chrono::nanoseconds saturating_seconds(std::uint64_t seconds) noexcept;
std::chrono::nanoseconds saturating_milliseconds(std::uint64_t milliseconds) noexcept;
// Fractional seconds as a duration: negative and NaN give zero, anything above kMaxWait gives kMaxWait.
std::chrono::nanoseconds saturating_seconds(double seconds) noexcept;
// `wait` clamped into [0, kMaxWait].
std::chrono::nanoseconds clamp_wait(std::chrono::nanoseconds wait) noexcept;

// The monotonic instant `wait` from now, with `wait` clamped as above.
std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds wait) noexcept;

// Suspends the calling coroutine for `wait` (clamped as above). Honours cancellation: a cancelled
// sleep throws operation_aborted.
boost::asio::awaitable<void> sleep_for(std::chrono::nanoseconds wait);
boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline);

}  // namespace zarn::async
