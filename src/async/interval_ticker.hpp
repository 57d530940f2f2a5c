#pragma once
// IntervalTicker: a fixed-period clock for background loops. The first tick completes at once and
// later ticks fall on the grid start + k * period. Ticks are never made up for: when the loop is
// still busy at one or more grid points, the next tick completes as soon as it is asked for (one
// overdue tick), and the one after that falls on the next grid point. A tick taken at most 5 ms
// late still counts as on time, so scheduling jitter does not shift the grid.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>

namespace zarn::async {

// When the tick after one due at `due` and taken at `taken` falls, for the given period.
// Pure, so that the skipping rule can be checked without waiting.
std::chrono::steady_clock::time_point next_tick_after(std::chrono::steady_clock::time_point due,
                                                      std::chrono::steady_clock::time_point taken,
                                                      std::chrono::nanoseconds period);

// Not thread-safe: one task owns a ticker and awaits one tick at a time.
class IntervalTicker {
 public:
  // The smallest period; shorter ones (zero included) are raised to it so that a loop can never spin.
  static constexpr std::chrono::nanoseconds kMinPeriod = std::chrono::milliseconds(1);

  // `period` is clamped into [kMinPeriod, kMaxWait] (time.hpp), so no deadline overflows.
  IntervalTicker(const boost::asio::any_io_executor& executor, std::chrono::nanoseconds period);

  // Waits for the next tick. Cancellable: a cancelled wait throws operation_aborted and leaves the
  // schedule unchanged, so the next call waits for the same tick.
  boost::asio::awaitable<void> tick();

  std::chrono::nanoseconds period() const noexcept { return period_; }

 private:
  boost::asio::steady_timer timer_;
  std::chrono::nanoseconds period_;
  std::chrono::steady_clock::time_point due_;
};

}  // namespace zarn::async
