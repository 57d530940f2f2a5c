/*
 * Paces a loop by sleeping until a stored due time, then deriving the next one from how late the
 * tick was taken.
 */
#include "src/async/interval_ticker.hpp"

#include "src/async/time.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace zarn::async {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {
constexpr std::chrono::nanoseconds kLateTolerance = std::chrono::milliseconds(5);
}

Clock::time_point next_tick_after(Clock::time_point due, Clock::time_point taken, std::chrono::nanoseconds period) {
  const auto late = taken - due;
  if (late <= kLateTolerance) return due + period;
  // Skip every grid point that has passed: the next one strictly after `taken`.
  const auto periods_passed = late / period;
  // With a period of 100 ms and a tick taken 250 ms late, 250 / 100 gives 2, so the next falls at
  // due + 300 ms, 50 ms ahead.
  return due + (periods_passed + 1) * period;
}

IntervalTicker::IntervalTicker(const asio::any_io_executor& executor, std::chrono::nanoseconds period)
    : timer_(executor), period_(std::clamp(period, kMinPeriod, kMaxWait)), due_(Clock::now()) {}

asio::awaitable<void> IntervalTicker::tick() {
  timer_.expires_at(due_);
  co_await timer_.async_wait(asio::use_awaitable);
  due_ = next_tick_after(due_, Clock::now(), period_);
}

}  // namespace zarn::async
