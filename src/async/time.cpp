/*
 * Turns configured numbers into waits capped at both ends, then into deadlines on the monotonic
 * clock; both sleeps end in one timer on the calling coroutine's own executor.
 */
#include "src/async/time.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace zarn::async {

namespace asio = boost::asio;

std::chrono::nanoseconds saturating_seconds(std::uint64_t seconds) noexcept {
  return saturating_duration<std::chrono::seconds>(seconds);
}

std::chrono::nanoseconds saturating_milliseconds(std::uint64_t milliseconds) noexcept {
  return saturating_duration<std::chrono::milliseconds>(milliseconds);
}

std::chrono::nanoseconds saturating_seconds(double seconds) noexcept {
  if (!(seconds > 0)) return std::chrono::nanoseconds::zero();  // also NaN
  const double nanos = seconds * 1e9;
  // Compared as doubles, before the cast: converting a value beyond the int64 range is undefined.
  // Infinity ends here too.
  if (nanos >= static_cast<double>(kMaxWait.count())) return kMaxWait;
  // Drops any fraction of a nanosecond: 1.5 gives 1500000000, 1e-10 gives zero.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
}

std::chrono::nanoseconds clamp_wait(std::chrono::nanoseconds wait) noexcept {
  return std::clamp(wait, std::chrono::nanoseconds::zero(), kMaxWait);
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds wait) noexcept {
  return std::chrono::steady_clock::now() + clamp_wait(wait);
}

asio::awaitable<void> sleep_for(std::chrono::nanoseconds wait) {
  // This body starts only when awaited, so the wait counts from then, not from the call.
  co_await sleep_until(deadline_after(wait));
}

asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace zarn::async
