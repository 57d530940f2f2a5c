/*
 * Checks the watcher that merges a supervisor's stop channel and an optional runtime deadline into
 * one stop for execution. Tests arm it with a receiver, send or drop the supervisor's side, and
 * read the watcher's own receiver through watch_for. The rule behind most cases is that the
 * watcher sends at most one stop and then closes its channel.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <optional>

#include "src/async/time.hpp"
#include "src/jobs/deadline_watcher.hpp"
#include "tests/support/run_async.hpp"

namespace zarn::jobs {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using execution::JobStopChannel;
using execution::JobStopReceiver;
using execution::JobStopSignal;
using test_support::run_async;

// What execution would see: the stop the channel holds or the first one sent, or none when
// `limit` passes first; also whether the watcher's channel then reports its end.
struct SeenStop {
  std::optional<JobStopSignal> first;
  // Stays false when the limit passes without an end, and also when a second, different value
  // arrives.
  bool closed_after = false;
};

// The limit applies to each wait separately, so a call can take about twice as long: once for the
// first stop and once for the end of the channel.
SeenStop watch_for(JobStopReceiver receiver, std::chrono::milliseconds limit) {
  return run_async([](JobStopReceiver receiver, std::chrono::milliseconds limit) -> asio::awaitable<SeenStop> {
    SeenStop seen;
    // A stop taken from current() may still be unread: changed() then gives it once more.
    bool unread = false;
    if (receiver.current() != JobStopSignal::Continue) {
      seen.first = receiver.current();
      unread = true;
    } else {
      auto changed = receiver.changed();
      auto timer = async::sleep_for(limit);
      // Whichever side finishes first cancels the other; index 0 means the channel answered, index
      // 1 that the limit passed.
      auto first = co_await (std::move(changed) || std::move(timer));
      if (first.index() == 0) seen.first = std::get<0>(first);
    }
    // Skipped when no stop was seen. It runs at most twice, because the repeat needs `unread`,
    // which the first repeat clears.
    while (seen.first) {
      auto next = receiver.changed();
      auto wait = async::sleep_for(limit);
      auto after = co_await (std::move(next) || std::move(wait));
      if (after.index() != 0) break;
      const std::optional<JobStopSignal>& value = std::get<0>(after);
      if (value && *value == *seen.first && unread) {
        unread = false;
        continue;
      }
      // An empty value is how changed() reports that the sender is gone.
      seen.closed_after = !value;
      break;
    }
    co_return seen;
  }(std::move(receiver), limit));
}

struct DeadlineWatcherTest : ::testing::Test {
  std::pair<execution::JobStopSender, JobStopReceiver> job = JobStopChannel::channel(JobStopSignal::Continue);

  // Moves the fixture's receiver away, so it can be called once per test; tests with several
  // rounds make their own channels.
  RuntimeDeadlineWatch watch(std::optional<UtcTime> deadline) {
    return runtime_deadline_cancel_receiver(test_support::test_runtime().executor(), std::move(job.second), deadline);
  }
};

TEST_F(DeadlineWatcherTest, ADeadlineAtOrBeforeNowStopsAtOnce) {
  // The second entry is read while the list is built, so it is no later than the moment the
  // watcher compares it with the clock.
  for (const auto deadline : {UtcTime::now() - 1h, UtcTime::now()}) {
    auto [sender, receiver] = JobStopChannel::channel(JobStopSignal::Continue);
    auto watched = runtime_deadline_cancel_receiver(test_support::test_runtime().executor(), std::move(receiver), deadline);
    const SeenStop seen = watch_for(std::move(watched.receiver), 2s);
    EXPECT_EQ(seen.first, JobStopSignal::RuntimeDeadline);
    EXPECT_TRUE(seen.closed_after);
  }
}

TEST_F(DeadlineWatcherTest, ASupervisorSignalIsPassedOnAndTheDeadlineNoLongerMatters) {
  // The deadline is far enough off that a loaded machine still starts the watcher before it; the
  // wait for a second value outlasts it.
  auto watched = watch(UtcTime::now() + 1s);
  job.first.send(JobStopSignal::ControlPlaneCancel);
  const SeenStop seen = watch_for(std::move(watched.receiver), 3s);
  EXPECT_EQ(seen.first, JobStopSignal::ControlPlaneCancel);
  EXPECT_TRUE(seen.closed_after);  // one value in the watcher's life: no RuntimeDeadline follows
}

TEST_F(DeadlineWatcherTest, ContinueIsIgnoredAndTheDeadlineStillFires) {
  auto watched = watch(UtcTime::now() + 60ms);
  // Continue is the channel's resting value. Were it taken for a stop, it would be passed on and
  // the 60 ms deadline would be lost.
  job.first.send(JobStopSignal::Continue);
  EXPECT_EQ(watch_for(std::move(watched.receiver), 2s).first, JobStopSignal::RuntimeDeadline);
}

TEST_F(DeadlineWatcherTest, AClosedSupervisorChannelIsAShutdown) {
  // Without a deadline the closed channel is the one thing left that can end the watch.
  auto watched = watch(std::nullopt);
  { auto gone = std::move(job.first); }
  EXPECT_EQ(watch_for(std::move(watched.receiver), 2s).first, JobStopSignal::Shutdown);
}

TEST_F(DeadlineWatcherTest, AStopKnownWhenTheWatcherIsArmedIsSeenWithoutWaiting) {
  const struct {
    std::optional<JobStopSignal> written;  // none: the supervisor's sender is gone
    std::optional<UtcTime> deadline;
    JobStopSignal seen;
  } cases[] = {
      {JobStopSignal::ControlPlaneCancel, UtcTime::now() + 1h, JobStopSignal::ControlPlaneCancel},
      {JobStopSignal::Shutdown, std::nullopt, JobStopSignal::Shutdown},
      {std::nullopt, UtcTime::now() + 1h, JobStopSignal::Shutdown},
      {JobStopSignal::Continue, UtcTime::now() - 1s, JobStopSignal::RuntimeDeadline},
  };
  // Each stop is written before the watcher exists. In the last case the written Continue does not
  // count, so the deadline one second in the past decides.
  for (const auto& c : cases) {
    auto [sender, receiver] = JobStopChannel::channel(JobStopSignal::Continue);
    if (c.written) {
      sender.send(*c.written);
    } else {
      auto gone = std::move(sender);
    }
    auto watched = runtime_deadline_cancel_receiver(test_support::test_runtime().executor(), std::move(receiver), c.deadline);
    // Read directly, with no wait: the stop must already be in the channel when the arming call
    // returns, and the task must be over.
    EXPECT_EQ(watched.receiver.current(), c.seen);
    EXPECT_TRUE(watched.task.finished());
    EXPECT_TRUE(watch_for(std::move(watched.receiver), 1s).closed_after);
  }
}

TEST_F(DeadlineWatcherTest, WithoutADeadlineOnlySignalsStopAndAnAbortedWatcherSendsNothing) {
  auto watched = watch(std::nullopt);
  // Passes a copy of the receiver, so the original can still be read after the abort.
  EXPECT_EQ(watch_for(watched.receiver, 50ms).first, std::nullopt);
  watched.task.abort();
  // Abort only asks for the end. Without the join the watcher might still be running when the
  // cancellation below is sent, and could pass it on.
  run_async(watched.task.join());
  job.first.send(JobStopSignal::ControlPlaneCancel);
  EXPECT_EQ(watch_for(watched.receiver, 100ms).first, std::nullopt);
  EXPECT_EQ(watched.receiver.current(), JobStopSignal::Continue);
}

// Either stop may win, so both are accepted; what must hold is that one is sent and the channel
// closes. The rounds give both orders a chance to occur.
TEST_F(DeadlineWatcherTest, ACancellationAndADeadlineReadyTogetherGiveExactlyOneStop) {
  for (int round = 0; round < 20; ++round) {
    auto [sender, receiver] = JobStopChannel::channel(JobStopSignal::Continue);
    sender.send(JobStopSignal::ControlPlaneCancel);
    auto watched =
        runtime_deadline_cancel_receiver(test_support::test_runtime().executor(), std::move(receiver), UtcTime::now() - 1s);
    const SeenStop seen = watch_for(std::move(watched.receiver), 2s);
    ASSERT_TRUE(seen.first == JobStopSignal::ControlPlaneCancel || seen.first == JobStopSignal::RuntimeDeadline);
    EXPECT_TRUE(seen.closed_after);
  }
}

}  // namespace
}  // namespace zarn::jobs
