/*
 * Checks the channel's ordering, closing and cancellation rules. Sends and closes happen in plain
 * code where possible, and run_async drives the parts that must be awaited. Ends are closed by
 * moving them into a scope that finishes at once, or by resetting an optional.
 */
#include "src/async/time.hpp"
#include "src/async/unbounded_channel.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/run_async.hpp"

namespace zarn::async {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using test_support::run_async;

TEST(UnboundedChannelTest, ValuesArriveInOrderAndTheEndComesAfterTheLastSenderGoes) {
  auto [tx, rx] = UnboundedChannel<std::string>::channel();
  // Held in an optional so this second sender can be destroyed at a chosen point.
  std::optional<UnboundedChannel<std::string>::Sender> copy(tx);
  EXPECT_TRUE(tx.send("a"));
  EXPECT_TRUE(copy->send("b"));
  { auto gone = std::move(tx); }
  // Two values are queued and the copy still lives, so neither condition holds yet.
  EXPECT_FALSE(rx.is_closed_and_empty());
  copy.reset();
  run_async([&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await rx.receive(), "a");
    EXPECT_EQ(co_await rx.receive(), "b");
    // Both senders are gone, yet the end is reported only once "a" and "b" are taken.
    EXPECT_EQ(co_await rx.receive(), std::nullopt);
  }());
  EXPECT_TRUE(rx.is_closed_and_empty());
}

TEST(UnboundedChannelTest, SendsAfterTheReceiverIsGoneAreDropped) {
  auto [tx, rx] = UnboundedChannel<int>::channel();
  EXPECT_TRUE(tx.send(1));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(2));
}

TEST(UnboundedChannelTest, AWaitThatLosesARaceTakesNothing) {
  auto [tx, rx] = UnboundedChannel<int>::channel();
  run_async([&]() -> asio::awaitable<void> {
    // Nothing queued: the timer wins and the wait leaves the queue as it was.
    auto first = co_await (rx.wait_ready() || sleep_for(10ms));
    EXPECT_EQ(first.index(), 1u);
    tx.send(5);
    // A value queued: the wait wins at once and still takes nothing.
    auto second = co_await (rx.wait_ready() || sleep_for(kMaxWait));
    EXPECT_EQ(second.index(), 0u);
    EXPECT_EQ(rx.try_receive(), 5);
    // Empty now, so the 5 was delivered exactly once.
    EXPECT_EQ(rx.try_receive(), std::nullopt);
  }());
}

}  // namespace
}  // namespace zarn::async
