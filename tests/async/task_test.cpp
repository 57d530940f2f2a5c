/*
 * Exercises block_on, offload and spawned tasks end to end: block_on drives a coroutine lambda,
 * and most expectations run inside it. Spawned tasks report back through shared atomics, a Watch
 * channel or the captured log, so the checks don't rest on the handle alone. The abort tests wait
 * until the body has shown progress, then abort, then join before reading final counters. Where a
 * log is checked, CapturedLog is constructed before the Runtime, so it outlives it.
 */
#include "core/error/error.hpp"
#include "src/async/offload.hpp"
#include "src/async/runtime.hpp"
#include "src/async/task.hpp"
#include "src/async/time.hpp"
#include "src/async/watch.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zarn::async {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Routes the default logger into a string for the life of the object.
class CapturedLog {
 public:
  CapturedLog() : previous_(spdlog::default_logger()) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text_);
    // Level and message only, so one search string can check both, as in "debug task aborted".
    sink->set_pattern("%l %v");
    auto logger = std::make_shared<spdlog::logger>("captured", sink);
    // Aborts are logged at debug, which spdlog's default info level would drop.
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  // Runs before text_ is destroyed, so the default logger stops using a sink that refers to that
  // stream.
  ~CapturedLog() { spdlog::set_default_logger(previous_); }
  std::string text() const { return text_.str(); }

 private:
  std::ostringstream text_;
  std::shared_ptr<spdlog::logger> previous_;
};

TEST(RuntimeTest, BlockOnReturnsTheResultOrRethrows) {
  Runtime runtime;
  // Without a default constructor, the result can't be created empty and assigned later.
  struct NoDefault {
    explicit NoDefault(int v) : value(v) {}
    int value;
  };
  EXPECT_EQ(runtime.block_on([]() -> asio::awaitable<NoDefault> { co_return NoDefault(4); }()).value, 4);
  EXPECT_THROW(runtime.block_on([]() -> asio::awaitable<void> {
                 throw std::runtime_error("main failed");
                 // Never reached, but it makes the lambda a coroutine: the throw then happens
                 // while block_on runs it, not while its argument is built.
                 co_return;
               }()),
               std::runtime_error);
}

TEST(OffloadTest, RunsOnTheBlockingPoolAndResumesOnTheCallersStrand) {
  Runtime runtime;
  runtime.block_on([]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    // target() gives null when the executor holds another type, so this also checks that block_on
    // runs its coroutine on a strand.
    const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>();
    EXPECT_NE(strand, nullptr);
    if (strand == nullptr) co_return;
    const auto caller = std::this_thread::get_id();
    auto work = [caller] {
      EXPECT_NE(std::this_thread::get_id(), caller);
      return std::make_unique<int>(42);  // move-only results are fine
    };
    std::unique_ptr<int> result = co_await offload(std::move(work));
    EXPECT_EQ(*result, 42);
    // The strand is what must match after the await; the thread under it may differ.
    EXPECT_TRUE(strand->running_in_this_thread());

    auto failing = [] { throw Error("disk on fire"); };
    std::string message;
    try {
      co_await offload(std::move(failing));
    } catch (const Error& e) {
      message = e.what();
    }
    EXPECT_EQ(message, "disk on fire");
    EXPECT_TRUE(strand->running_in_this_thread());
  }());
}

TEST(TaskTest, AbortTakesEffectAtTheNextWait) {
  // The body spins on one thread, so the test coroutine needs a second one to abort and release
  // it.
  Runtime runtime({.io_threads = 2});
  runtime.block_on([]() -> asio::awaitable<void> {
    auto [go_tx, go_rx] = Watch<bool>::channel(false);
    auto progress = std::make_shared<std::atomic<int>>(0);
    auto body = [](Watch<bool>::Receiver go, std::shared_ptr<std::atomic<int>> progress) -> asio::awaitable<void> {
      progress->store(1);
      // Busy, not waiting: an abort now cannot interrupt this.
      while (!go.current()) std::this_thread::yield();
      progress->store(2);
      co_await sleep_for(kMaxWait);  // the abort lands here
      progress->store(3);
    };
    TaskHandle task = spawn(co_await asio::this_coro::executor, body(go_rx, progress), "busy");
    while (progress->load() < 1) co_await sleep_for(1ms);
    task.abort();
    co_await sleep_for(5ms);
    // The abort is already requested, but the body has not reached a wait, so it is still running.
    EXPECT_FALSE(task.finished());
    go_tx.send(true);
    co_await task.join();
    EXPECT_TRUE(task.finished());
    // 2 means the body ran on past the abort up to its sleep; 3 would mean the sleep returned
    // normally.
    EXPECT_EQ(progress->load(), 2);
    task.abort();  // harmless once ended
  }());
}

TEST(TaskTest, AbortEndsALoopThatCatchesEveryFailure) {
  CapturedLog log;
  Runtime runtime;
  runtime.block_on([]() -> asio::awaitable<void> {
    auto iterations = std::make_shared<std::atomic<int>>(0);
    auto loop = [](std::shared_ptr<std::atomic<int>> iterations) -> asio::awaitable<void> {
      for (;;) {
        std::exception_ptr failure;
        try {
          iterations->fetch_add(1);
          co_await sleep_for(1ms);
          throw std::runtime_error("beat failed");
        } catch (...) {
          // co_await is not allowed inside a handler, so the exception is kept and dealt with
          // after it.
          failure = std::current_exception();
        }
        // The catch-all also swallows the exception an abort raises in the sleep. This check
        // raises it again outside the try, which ends the loop; otherwise join would never return.
        if (failure) co_await throw_if_cancelled();
      }
    };
    TaskHandle task = spawn(co_await asio::this_coro::executor, loop(iterations), "loop");
    while (iterations->load() < 3) co_await sleep_for(1ms);
    task.abort();
    co_await task.join();
    const int after_abort = iterations->load();
    // Long enough for several 1ms rounds, so a loop that survived would move the counter.
    co_await sleep_for(5ms);
    EXPECT_EQ(iterations->load(), after_abort);
  }());
  EXPECT_NE(log.text().find("debug task aborted task=loop"), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find("error task failed"), std::string::npos) << log.text();
}

TEST(TaskTest, FailureIsLoggedWithTheWholeChain) {
  CapturedLog log;
  Runtime runtime;
  runtime.block_on([]() -> asio::awaitable<void> {
    auto failing = []() -> asio::awaitable<void> {
      co_await sleep_for(1ms);
      try {
        throw Error("socket closed");
      } catch (...) {
        rethrow_with_context("failed to send heartbeat");
      }
    };
    TaskHandle task = spawn(co_await asio::this_coro::executor, failing(), "heartbeat");
    // join returns normally even though the task threw; the failure shows up in the log.
    co_await task.join();
    EXPECT_TRUE(task.finished());
  }());
  EXPECT_NE(log.text().find("error task failed task=heartbeat error=failed to send heartbeat: socket closed"),
            std::string::npos)
      << log.text();
}

TEST(TaskTest, DroppedHandleLeavesTheTaskRunningAndEmptyHandleIsInert) {
  Runtime runtime;
  runtime.block_on([]() -> asio::awaitable<void> {
    auto [done_tx, done_rx] = Watch<bool>::channel(false);
    auto body = [](Watch<bool>::Sender done) -> asio::awaitable<void> {
      co_await sleep_for(5ms);
      done.send(true);
    };
    spawn(co_await asio::this_coro::executor, body(std::move(done_tx)), "detached");
    // Had dropping the handle ended the task, its sender would have gone too and this would yield
    // nullopt instead of true.
    EXPECT_EQ(co_await done_rx.changed(), true);

    TaskHandle none;
    none.abort();
    EXPECT_TRUE(none.finished());
    co_await none.join();
  }());
}

TEST(TaskTest, SleepsRaceWithPerOperationCancellation) {
  Runtime runtime;
  runtime.block_on([]() -> asio::awaitable<void> {
    // The loser of a race is cancelled, not waited out: this would take a century otherwise.
    auto raced = co_await (sleep_for(kMaxWait) || sleep_for(1ms));
    // Index 1 is the right-hand operand, the 1ms sleep.
    EXPECT_EQ(raced.index(), 1u);
  }());
}

}  // namespace
}  // namespace zarn::async
