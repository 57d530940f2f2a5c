#include "src/async/interval_ticker.hpp"
#include "src/async/runtime.hpp"
#include "src/async/time.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace zarn::async {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(IntervalTickerTest, NextTickSkipsMissedGridPoints) {
  const Clock::time_point start{};
  const auto period = 10s;
  struct Case {
    const char* name;
    Clock::duration due;
    Clock::duration taken;
    Clock::duration next;
  };
  const Case cases[] = {
      {"on time", 0s, 0s, 10s},
      {"late within tolerance stays on the grid", 10s, 10s + 5ms, 20s},
      {"just past tolerance", 10s, 10s + 5ms + 1ns, 20s},
      {"overran one grid point: the one after it", 10s, 25s, 30s},
      {"taken exactly on a later grid point skips it", 10s, 30s, 40s},
      {"overran many grid points", 0s, 95s, 100s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_tick_after(start + c.due, start + c.taken, period) - start, c.next) << c.name;
  }
}

TEST(IntervalTickerTest, PeriodIsClampedSoThatNothingOverflows) {
  asio::io_context io;
  EXPECT_EQ(IntervalTicker(io.get_executor(), 0ns).period(), IntervalTicker::kMinPeriod);
  EXPECT_EQ(IntervalTicker(io.get_executor(), std::chrono::nanoseconds::max()).period(), kMaxWait);
  EXPECT_EQ(IntervalTicker(io.get_executor(), saturating_seconds(UINT64_MAX)).period(), kMaxWait);
}

TEST(IntervalTickerTest, FirstTickAtOnceThenOnTheGridAfterAStall) {
  Runtime runtime;
  runtime.block_on([]() -> asio::awaitable<void> {
    constexpr auto period = 40ms;
    // A period of a century still ticks at once the first time.
    IntervalTicker huge(co_await asio::this_coro::executor, kMaxWait);
    co_await huge.tick();

    IntervalTicker ticker(co_await asio::this_coro::executor, period);
    const auto start = Clock::now();
    co_await ticker.tick();
    co_await ticker.tick();
    EXPECT_GE(Clock::now() - start, period);
    // A body that stalls past the grid points at 2 and 3 periods: the overdue tick comes without
    // waiting, and the one after it falls on the grid point after the stall (4 periods), where a
    // ticker that made up for missed ticks would fire at once.
    std::this_thread::sleep_for(2 * period + period / 2);
    co_await ticker.tick();
    co_await ticker.tick();
    EXPECT_GE(Clock::now() - start, 4 * period);
  }());
}

TEST(IntervalTickerTest, CancelledTickKeepsTheSchedule) {
  Runtime runtime;
  runtime.block_on([]() -> asio::awaitable<void> {
    IntervalTicker ticker(co_await asio::this_coro::executor, 30ms);
    const auto start = Clock::now();
    co_await ticker.tick();
    auto raced = co_await (ticker.tick() || sleep_for(1ms));
    EXPECT_EQ(raced.index(), 1u);
    co_await ticker.tick();
    EXPECT_GE(Clock::now() - start, 30ms);
  }());
}

}  // namespace
}  // namespace zarn::async
