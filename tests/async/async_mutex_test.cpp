/*
 * Checks the coroutine mutex: exclusion, queue order, cancellation, and how long a guard may live.
 * Each test builds a Runtime and hands block_on one coroutine, which creates its mutexes on an
 * executor and drives contention through spawned tasks or the awaitable operators. Ownership
 * travels in AsyncLock guards, so a lock is given back by destroying, resetting, reassigning or
 * unlocking one. A try_lock used as a bare condition yields a temporary that is gone by the end of
 * its statement, so a successful probe leaves the mutex free for later lines.
 */
#include "src/async/async_mutex.hpp"
#include "src/async/runtime.hpp"
#include "src/async/task.hpp"
#include "src/async/time.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

namespace zarn::async {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

TEST(AsyncMutexTest, HoldersNeverOverlapAcrossThreads) {
  Runtime runtime({.io_threads = 4});
  runtime.block_on([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto mutex = std::make_shared<AsyncMutex>(executor);
    auto inside = std::make_shared<std::atomic<int>>(0);
    auto total = std::make_shared<int>(0);  // guarded by the mutex only
    // The shared state comes in as parameters, not captures, so each coroutine frame owns its
    // references for as long as the task runs.
    auto worker = [](std::shared_ptr<AsyncMutex> mutex, std::shared_ptr<std::atomic<int>> inside,
                     std::shared_ptr<int> total) -> asio::awaitable<void> {
      for (int i = 0; i < 50; ++i) {
        AsyncLock guard = co_await mutex->lock();
        // fetch_add returns the count before the increment, so anything but 0 means another worker
        // is inside the section.
        EXPECT_EQ(inside->fetch_add(1), 0);
        // Splitting the read from the write across a suspension makes overlap visible: two holders
        // that both read 5 would both write 6, and the final total would fall short of 400.
        const int before = *total;
        co_await sleep_for(std::chrono::microseconds(10));  // held across a wait
        *total = before + 1;
        inside->fetch_sub(1);
      }
    };
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < 8; ++i) tasks.push_back(spawn(executor, worker(mutex, inside, total), "worker"));
    for (auto& task : tasks) co_await task.join();
    AsyncLock guard = co_await mutex->lock();
    EXPECT_EQ(*total, 8 * 50);
  }());
}

TEST(AsyncMutexTest, WaitersAreServedInArrivalOrder) {
  Runtime runtime;
  runtime.block_on([]() -> asio::awaitable<void> {
    AsyncMutex mutex(co_await asio::this_coro::executor);
    std::optional<AsyncLock> held = mutex.try_lock();
    EXPECT_TRUE(held);
    // A plain co_return stands in for ASSERT_TRUE, whose bare return does not compile in a
    // coroutine.
    if (!held) co_return;
    EXPECT_FALSE(mutex.try_lock());
    std::vector<int> order;
    auto waiter = [&](int id) -> asio::awaitable<void> {
      AsyncLock guard = co_await mutex.lock();
      order.push_back(id);
      co_await sleep_for(1ms);
    };
    // The operands start in order, each queueing before the next starts; the last lets go.
    auto release = [&]() -> asio::awaitable<void> {
      held.reset();
      co_return;
    };
    // The lock is still held while the three waiters queue, so release must stay last; placed
    // earlier, it would let a waiter find the mutex free and the queue order would go untested.
    co_await (waiter(1) && waiter(2) && waiter(3) && release());
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  }());
}

TEST(AsyncMutexTest, CancelledLockTakesNoPlaceInTheQueue) {
  Runtime runtime;
  runtime.block_on([]() -> asio::awaitable<void> {
    AsyncMutex mutex(co_await asio::this_coro::executor);
    std::optional<AsyncLock> held = co_await mutex.lock();
    // Index 1 means the timer won, which cancels the pending lock.
    auto raced = co_await (mutex.lock() || sleep_for(5ms));
    EXPECT_EQ(raced.index(), 1u);
    held.reset();
    // Had the cancelled waiter kept its place, it would own the lock now and this would fail.
    EXPECT_TRUE(mutex.try_lock());
  }());
}

TEST(AsyncMutexTest, AFreeLockIsTakenWithoutGivingUpTheStrand) {
  // With four threads, an idle one could run the posted handler at once, so only the strand holds
  // it back.
  Runtime runtime({.io_threads = 4});
  runtime.block_on([]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    AsyncMutex mutex(executor);
    // Queued on the task's own strand before the lock: it runs only once the task lets go of the
    // strand, which a lock that waits (even for no one) does.
    bool queued_ran = false;
    asio::post(executor, [&queued_ran] { queued_ran = true; });
    AsyncLock guard = co_await mutex.lock();
    EXPECT_FALSE(queued_ran);
    EXPECT_FALSE(mutex.try_lock());
    // Suspending here frees the strand, letting the posted handler run.
    co_await sleep_for(1ms);
    EXPECT_TRUE(queued_ran);
  }());
}

TEST(AsyncMutexTest, AnAbortedTaskTakesNotEvenAFreeLock) {
  Runtime runtime;
  runtime.block_on([]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    auto mutex = std::make_shared<AsyncMutex>(executor);
    auto outcome = std::make_shared<std::atomic<int>>(0);  // 1: waiting, 2: lock threw, 3: lock taken
    auto body = [](std::shared_ptr<AsyncMutex> mutex, std::shared_ptr<std::atomic<int>> outcome) -> asio::awaitable<void> {
      outcome->store(1);
      co_await failure_of(sleep_for(kMaxWait));  // the abort lands here
      try {
        AsyncLock guard = co_await mutex->lock();
        outcome->store(3);
      } catch (const boost::system::system_error&) {
        outcome->store(2);
      }
    };
    TaskHandle task = spawn(executor, body(mutex, outcome), "aborted");
    while (outcome->load() < 1) co_await sleep_for(1ms);
    // Aborting only after outcome reaches 1 ensures the body has started; otherwise it might never
    // reach the lock, leaving 0.
    task.abort();
    co_await task.join();
    EXPECT_EQ(outcome->load(), 2);
    EXPECT_TRUE(mutex->try_lock());
  }());
}

TEST(AsyncMutexTest, GuardReleasesOnMoveAssignAndMayOutliveTheMutex) {
  Runtime runtime;
  runtime.block_on([executor = runtime.executor()]() -> asio::awaitable<void> {
    auto first = std::make_unique<AsyncMutex>(executor);
    AsyncMutex second(executor);
    AsyncLock guard = co_await first->lock();
    // The right side is acquired before the assignment drops the old lock, so both mutexes are
    // briefly held.
    guard = co_await second.lock();  // releases `first`
    EXPECT_TRUE(first->try_lock());
    EXPECT_FALSE(second.try_lock());
    guard.unlock();
    EXPECT_TRUE(second.try_lock());
    std::optional<AsyncLock> outliving = first->try_lock();
    EXPECT_TRUE(outliving);
    first.reset();
    outliving.reset();  // releases into a mutex nobody else references any more
  }());
}

}  // namespace
}  // namespace zarn::async
