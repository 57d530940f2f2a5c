#include "src/async/interrupt_waiter.hpp"
#include "src/async/runtime.hpp"
#include "src/async/time.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

namespace zarn::async {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// The listener is installed by the first wait; a wait that loses a race against a short timer does
// that without blocking the test.
asio::awaitable<void> start_listening(InterruptWaiter& waiter) {
  auto raced = co_await (waiter.wait() || sleep_for(1ms));
  EXPECT_EQ(raced.index(), 1u);
  EXPECT_FALSE(waiter.fired());
}

class InterruptWaiterTest : public testing::TestWithParam<int> {};

TEST_P(InterruptWaiterTest, FiresOnTheSignalAndStaysFired) {
  Runtime runtime;
  runtime.block_on([]() -> asio::awaitable<void> {
    InterruptWaiter waiter(co_await asio::this_coro::executor);
    co_await start_listening(waiter);
    // Two tasks waiting at once both see it.
    auto raise_signal = []() -> asio::awaitable<void> {
      std::raise(GetParam());
      co_return;
    };
    co_await (waiter.wait() && waiter.wait() && raise_signal());
    EXPECT_TRUE(waiter.fired());
    co_await waiter.wait();
    // Still listening: another interrupt has no effect on the process.
    std::raise(GetParam());
    co_await sleep_for(5ms);
    co_await waiter.wait();
  }());
}

TEST_P(InterruptWaiterTest, ListeningBeforeAnyWaitKeepsASignalForTheFirstWait) {
  Runtime runtime;
  runtime.block_on([]() -> asio::awaitable<void> {
    InterruptWaiter waiter(co_await asio::this_coro::executor);
    waiter.listen();
    waiter.listen();
    // Without the listener the signal's default effect would end the test program here.
    std::raise(GetParam());
    co_await waiter.wait();
    EXPECT_TRUE(waiter.fired());
  }());
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptWaiterTest, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int>& info) {
                           return info.param == SIGINT ? std::string("SIGINT") : std::string("SIGTERM");
                         });

}  // namespace
}  // namespace zarn::async
