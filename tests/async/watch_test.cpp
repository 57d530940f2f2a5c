#include "src/async/runtime.hpp"
#include "src/async/task.hpp"
#include "src/async/time.hpp"
#include "src/async/watch.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zarn::async {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

TEST(WatchTest, SendWithoutAnyReaderChangesNothingAndSaysSo) {
  auto [tx, rx] = Watch<int>::channel(1);
  auto copy = rx;
  EXPECT_TRUE(tx.send(2));
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.has_receivers());
  EXPECT_TRUE(tx.send(3));
  EXPECT_EQ(copy.current(), 3);
  { auto gone = std::move(copy); }
  EXPECT_FALSE(tx.has_receivers());
  EXPECT_FALSE(tx.send(4));
}

TEST(WatchTest, ReaderSkipsToTheNewestValueAndSeesItOnce) {
  Runtime runtime;
  runtime.block_on([]() -> asio::awaitable<void> {
    auto [tx, rx] = Watch<std::string>::channel("first");
    auto late_copy = rx;  // has seen what rx had seen: the initial value
    tx.send("second");
    tx.send("third");
    EXPECT_EQ(co_await rx.changed(), "third");
    // Nothing new: the next wait blocks until the timer wins the race.
    auto waited = co_await (rx.changed() || sleep_for(20ms));
    EXPECT_EQ(waited.index(), 1u);
    EXPECT_EQ(co_await late_copy.changed(), "third");
    EXPECT_EQ(rx.current(), "third");
  }());
}

TEST(WatchTest, WaitingReaderIsWokenBySendFromAnotherTask) {
  Runtime runtime;
  runtime.block_on([]() -> asio::awaitable<void> {
    auto [tx, rx] = Watch<int>::channel(0);
    auto writer = [](Watch<int>::Sender tx) -> asio::awaitable<void> {
      co_await sleep_for(10ms);
      tx.send(7);
      co_await sleep_for(kMaxWait);  // keeps the channel open until aborted
    };
    TaskHandle task = spawn(co_await asio::this_coro::executor, writer(std::move(tx)), "writer");
    EXPECT_EQ(co_await rx.changed(), 7);
    task.abort();
    co_await task.join();
    // The aborted writer dropped its sender: the channel is closed now.
    EXPECT_EQ(co_await rx.changed(), std::nullopt);
    EXPECT_TRUE(rx.is_closed());
  }());
}

TEST(WatchTest, CloseIsObservedByWaitingReadersAfterTheLastValue) {
  Runtime runtime;
  runtime.block_on([]() -> asio::awaitable<void> {
    auto [tx, rx] = Watch<int>::channel(0);
    auto other = rx;
    auto close_later = [](Watch<int>::Sender tx) -> asio::awaitable<void> {
      tx.send(5);
      co_await sleep_for(10ms);
    };  // tx goes away here
    auto seen = co_await (rx.changed() && close_later(std::move(tx)));
    EXPECT_EQ(seen, 5);
    // Both readers wait now; the close wakes them with nothing unseen...
    EXPECT_EQ(co_await rx.changed(), std::nullopt);
    // ...while a reader that had not seen the last value still gets it first.
    EXPECT_EQ(co_await other.changed(), 5);
    EXPECT_EQ(co_await other.changed(), std::nullopt);
    EXPECT_EQ(other.current(), 5);
  }());
}

TEST(WatchTest, CancelledWaitLeavesTheReaderUsable) {
  Runtime runtime;
  runtime.block_on([]() -> asio::awaitable<void> {
    auto [tx, rx] = Watch<int>::channel(0);
    for (int round = 0; round < 3; ++round) {
      auto raced = co_await (rx.changed() || sleep_for(1ms));
      EXPECT_EQ(raced.index(), 1u);
    }
    EXPECT_TRUE(tx.send(9));
    EXPECT_EQ(co_await rx.changed(), 9);
  }());
}

constexpr int kReaders = 8;
constexpr int kLast = 200;

TEST(WatchTest, ManyReadersOnManyThreadsAllReachTheFinalValue) {
  Runtime runtime({.io_threads = 4});
  runtime.block_on([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto [tx, rx] = Watch<int>::channel(0);
    auto [done_tx, done_rx] = Watch<int>::channel(0);  // a nudge; the count is `finished`
    auto done = std::make_shared<Watch<int>::Sender>(std::move(done_tx));
    auto finished = std::make_shared<std::atomic<int>>(0);
    auto reader = [](Watch<int>::Receiver rx, std::shared_ptr<std::atomic<int>> finished,
                     std::shared_ptr<Watch<int>::Sender> done) -> asio::awaitable<void> {
      int last = 0;
      while (auto value = co_await rx.changed()) {
        EXPECT_GT(*value, last);  // never an older value after a newer one
        last = *value;
        if (last == kLast) break;
      }
      EXPECT_EQ(last, kLast);
      finished->fetch_add(1);
      done->send(0);
    };
    for (int i = 0; i < kReaders; ++i) spawn(executor, reader(rx, finished, done), "reader");
    for (int value = 1; value <= kLast; ++value) tx.send(value);
    // Readers may report out of order, so the channel only says "look again".
    while (finished->load() < kReaders) co_await done_rx.changed();
  }());
}

}  // namespace
}  // namespace zarn::async
