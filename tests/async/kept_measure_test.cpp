#include "src/async/kept_measure.hpp"
#include "src/async/offload.hpp"
#include "src/async/runtime.hpp"
#include "src/async/time.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace zarn::async {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// A blocking call the test lets through one at a time, as a disk that answers only when told.
class Gate {
 public:
  // Blocks until let through; returns which call this was (1, 2, ...).
  int pass() {
    std::unique_lock lock(mutex_);
    const int call = ++calls_;
    opened_.wait(lock, [&] { return passes_ > 0; });
    --passes_;
    return call;
  }
  void let_through(int count = 1) {
    {
      const std::lock_guard lock(mutex_);
      passes_ += count;
    }
    opened_.notify_all();
  }
  int calls() {
    const std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  int calls_ = 0;
  int passes_ = 0;
};

// Polls, from a task, until `gate` has seen `count` calls.
asio::awaitable<void> until_called(Gate& gate, int count) {
  while (gate.calls() < count) co_await sleep_for(1ms);
}

using Measure = KeptMeasure<std::string, std::string>;

// Measures afresh at every call unless told to keep a value for a while.
Measure gated_measure(const std::shared_ptr<Gate>& gate, std::chrono::nanoseconds patience = Measure::kPatience,
                      std::chrono::nanoseconds refresh_after = 0ns) {
  return Measure([gate](const std::string& key) { return key + "#" + std::to_string(gate->pass()); }, "unknown",
                 patience, refresh_after);
}

TEST(KeptMeasureTest, TheFirstCallWaitsAndLaterOnesGetTheKeptValueWhileTheNextIsMeasured) {
  Runtime runtime;
  auto gate = std::make_shared<Gate>();
  const Measure kept = gated_measure(gate, 30s);
  gate->let_through();
  EXPECT_EQ(runtime.block_on(kept.get("/srv")), "/srv#1");
  // The second call starts measure 2 and, without waiting for it, gets measure 1's value.
  EXPECT_EQ(runtime.block_on(kept.get("/srv")), "/srv#1");
  runtime.block_on(until_called(*gate, 2));
  EXPECT_EQ(runtime.block_on(kept.get("/srv")), "/srv#1") << "measure 2 still runs, and no third starts";
  EXPECT_EQ(gate->calls(), 2);
  gate->let_through();
  // Measure 2 lands; the next call gets it (or, racing it, still measure 1's value).
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  std::string value;
  while ((value = runtime.block_on(kept.get("/srv"))) != "/srv#2" && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(value, "/srv#2");
  gate->let_through(100);

  // Another key has nothing kept: its first call waits for its own measure.
  EXPECT_TRUE(runtime.block_on(kept.get("/mnt")).starts_with("/mnt#"));
}

TEST(KeptMeasureTest, AValueYoungerThanTheRefreshAgeIsServedWithoutANewMeasure) {
  Runtime runtime;
  auto gate = std::make_shared<Gate>();
  const Measure kept = gated_measure(gate, 30s, 300ms);
  gate->let_through(100);
  EXPECT_EQ(runtime.block_on(kept.get("/srv")), "/srv#1");
  for (int call = 0; call < 5; ++call) EXPECT_EQ(runtime.block_on(kept.get("/srv")), "/srv#1");
  EXPECT_EQ(gate->calls(), 1) << "no measure while the kept value is young";

  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(runtime.block_on(kept.get("/srv")), "/srv#1") << "an old value is still served at once";
  runtime.block_on(until_called(*gate, 2));
  EXPECT_EQ(gate->calls(), 2);
}

TEST(KeptMeasureTest, AMeasureThatHangsLeavesTheFigureUnknownAndTiesUpOneThreadOnly) {
  Runtime runtime;
  auto gate = std::make_shared<Gate>();
  const Measure kept = gated_measure(gate, 50ms);
  const auto asked_at = std::chrono::steady_clock::now();
  EXPECT_EQ(runtime.block_on(kept.get("/hung")), "unknown");
  EXPECT_LT(std::chrono::steady_clock::now() - asked_at, 5s);
  for (int call = 0; call < 5; ++call) EXPECT_EQ(runtime.block_on(kept.get("/hung")), "unknown");
  EXPECT_EQ(gate->calls(), 1) << "no second measure while the first hangs";

  gate->let_through(100);
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  std::string value;
  while ((value = runtime.block_on(kept.get("/hung"))) == "unknown" && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(value, "/hung#1") << "the hung measure's value, once it ends";
}

// The stop of a task ends its wait for a blocking call at once, however long the call hangs.
TEST(KeptMeasureTest, AStoppedCallerLeavesAHungCallBehind) {
  Runtime runtime;
  auto gate = std::make_shared<Gate>();
  const Measure kept = gated_measure(gate, 30s);
  auto hung_work = [gate] { return gate->pass(); };
  const auto raced = runtime.block_on([](Measure kept, decltype(hung_work) work) -> asio::awaitable<std::size_t> {
    const auto measured = co_await (kept.get("/hung") || sleep_for(20ms));
    const auto offloaded = co_await (offload_abandonable(std::move(work)) || sleep_for(20ms));
    co_return measured.index() + offloaded.index();
  }(kept, hung_work));
  EXPECT_EQ(raced, 2u) << "both waits lost to the stop";
  gate->let_through(2);
}

TEST(OffloadAbandonableTest, GivesTheResultOrTheFailureOfTheWork) {
  Runtime runtime;
  auto answer = [] { return std::string("answer"); };
  EXPECT_EQ(runtime.block_on(offload_abandonable(std::move(answer))), "answer");
  auto failing = []() -> int { throw std::runtime_error("disk gone"); };
  EXPECT_THROW(runtime.block_on(offload_abandonable(std::move(failing))), std::runtime_error);
  bool ran = false;
  auto side_effect = [&ran] { ran = true; };
  runtime.block_on(offload_abandonable(std::move(side_effect)));
  EXPECT_TRUE(ran);
}

// The first caller that needs the answer more than it needs it soon gives a patience of its own.
TEST(KeptMeasureTest, AFirstCallerMayWaitLongerThanThePatience) {
  Runtime runtime;
  auto gate = std::make_shared<Gate>();
  const Measure kept = gated_measure(gate, 20ms);
  std::thread answers_late([gate] {
    std::this_thread::sleep_for(200ms);
    gate->let_through(100);
  });
  EXPECT_EQ(runtime.block_on(kept.get("/slow", 30s)), "/slow#1");
  answers_late.join();
}

// A call on a path that never answers holds one blocking thread: later calls on the same path
// wait for it in their tasks, each only until its stop, and other paths go on beside it.
TEST(OffloadInLaneTest, AHungCallHoldsOneThreadAndLaterCallsWaitCancellably) {
  Runtime runtime({.io_threads = 2, .blocking_threads = 2});
  auto gate = std::make_shared<Gate>();
  auto lane_call = [gate](std::string lane) -> asio::awaitable<std::size_t> {
    auto call = [gate] { return gate->pass(); };
    const auto raced = co_await (offload_in_lane(std::move(lane), std::move(call)) || sleep_for(30ms));
    co_return raced.index();
  };
  for (int call = 0; call < 10; ++call) EXPECT_EQ(runtime.block_on(lane_call("/hung/model.gguf")), 1u) << call;
  EXPECT_EQ(gate->calls(), 1) << "one call started on the hung path";

  gate->let_through();
  auto other = [] { return std::string("answered"); };
  EXPECT_EQ(runtime.block_on(offload_in_lane("/other/model.gguf", std::move(other))), "answered");
  gate->let_through();
  auto next = [gate] { return gate->pass(); };
  EXPECT_EQ(runtime.block_on(offload_in_lane("/hung/model.gguf", std::move(next))), 2) << "the path answers again";
}

TEST(OffloadWithinTest, GivesTheResultInTimeOrNoneAndLeavesTheWorkBehind) {
  Runtime runtime;
  auto answer = [] { return 42; };
  EXPECT_EQ(runtime.block_on(offload_within(30s, std::move(answer))), std::optional<int>(42));
  auto failing = []() -> int { throw std::runtime_error("disk gone"); };
  EXPECT_THROW(runtime.block_on(offload_within(30s, std::move(failing))), std::runtime_error);

  auto gate = std::make_shared<Gate>();
  auto hung = [gate] { gate->pass(); };
  const auto asked_at = std::chrono::steady_clock::now();
  EXPECT_FALSE(runtime.block_on(offload_within(50ms, std::move(hung))));
  EXPECT_LT(std::chrono::steady_clock::now() - asked_at, 5s);
  auto hung_in_lane = [gate] { gate->pass(); };
  EXPECT_FALSE(runtime.block_on(offload_in_lane_within("/hung", 50ms, std::move(hung_in_lane))));
  gate->let_through(2);
  auto ended = [] {};
  EXPECT_TRUE(runtime.block_on(offload_to_own_thread_within(30s, std::move(ended))));
}

// A caller that goes on at an event of its own (a job's stop): the result before it, none after
// it, the work left behind; a wait for a busy lane that the event cuts short never starts its work.
TEST(OffloadUntilTest, GivesTheResultBeforeTheEndOrNoneAndLeavesTheWorkBehind) {
  Runtime runtime;
  auto never = []() -> asio::awaitable<void> { co_await sleep_for(kMaxWait); };
  auto answer = [] { return 42; };
  EXPECT_EQ(runtime.block_on(offload_until(never(), std::move(answer))), std::optional<int>(42));
  auto failing = []() -> int { throw std::runtime_error("disk gone"); };
  EXPECT_THROW(runtime.block_on(offload_until(never(), std::move(failing))), std::runtime_error);
  auto in_lane = [] {};
  EXPECT_TRUE(runtime.block_on(offload_in_lane_until("/answers", never(), std::move(in_lane))));

  auto gate = std::make_shared<Gate>();
  auto hung = [gate] { gate->pass(); };
  EXPECT_FALSE(runtime.block_on(offload_until(sleep_for(50ms), std::move(hung))));
  auto hung_in_lane = [gate] { gate->pass(); };
  EXPECT_FALSE(runtime.block_on(offload_in_lane_until("/hung", sleep_for(50ms), std::move(hung_in_lane))));
  auto queued_ran = std::make_shared<std::atomic<bool>>(false);
  auto queued = [queued_ran] { *queued_ran = true; };
  EXPECT_FALSE(runtime.block_on(offload_in_lane_until("/hung", sleep_for(50ms), std::move(queued))));
  EXPECT_EQ(gate->calls(), 2);
  gate->let_through(2);
  auto after = [] {};
  EXPECT_TRUE(runtime.block_on(offload_in_lane_until("/hung", never(), std::move(after))));
  EXPECT_FALSE(*queued_ran);
}

// The end of the runtime leaves a blocking call that does not answer behind, and says so; the
// pool and its context go once the call has ended.
TEST(RuntimeEndTest, LeavesABlockingCallThatDoesNotAnswerBehind) {
  auto gate = std::make_shared<Gate>();
  auto runtime = std::make_unique<Runtime>();
  auto hung = [gate] { gate->pass(); };
  runtime->block_on([](decltype(hung) work) -> asio::awaitable<void> {
    co_await (offload_abandonable(std::move(work)) || sleep_for(10ms));
  }(hung));
  const auto ended_at = std::chrono::steady_clock::now();
  EXPECT_FALSE(runtime->end(50ms));
  EXPECT_LT(std::chrono::steady_clock::now() - ended_at, 5s);
  EXPECT_FALSE(runtime->end()) << "the first answer stands";
  runtime.reset();
  gate->let_through();

  Runtime idle;
  EXPECT_TRUE(idle.end());
}

}  // namespace
}  // namespace zarn::async
