#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <functional>
#include <optional>
#include <variant>

#include "src/async/time.hpp"
#include "src/execution/job_stop.hpp"
#include "tests/support/run_async.hpp"

namespace zarn::execution {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// The signal as a watch finds it when it starts: the receiver it reads and, while the sender
// still exists, the sender.
struct StopSignalAtStart {
  std::optional<JobStopSender> sender;
  JobStopReceiver receiver;
};

StopSignalAtStart signal_holding(JobStopSignal value) {
  auto [sender, receiver] = JobStopChannel::channel(value);
  return {std::move(sender), std::move(receiver)};
}

// What ended a watch raced against a timer: the stop it returned, or none when the timer won.
boost::asio::awaitable<std::optional<JobStopSignal>> stop_within(JobStopReceiver& receiver,
                                                                 std::chrono::milliseconds wait) {
  auto first = co_await (job_stop_requested(receiver) || async::sleep_for(wait));
  if (first.index() == 0) co_return std::get<0>(first);
  co_return std::nullopt;
}

// Sends `Continue`, then `Shutdown`, each after a short while, from a task beside the watch.
boost::asio::awaitable<void> send_continue_then_shutdown(JobStopSender& sender) {
  co_await async::sleep_for(20ms);
  sender.send(JobStopSignal::Continue);
  co_await async::sleep_for(20ms);
  sender.send(JobStopSignal::Shutdown);
}

boost::asio::awaitable<std::optional<JobStopSignal>> watch_beside_sender(StopSignalAtStart& signal) {
  auto both = co_await (stop_within(signal.receiver, 60s) && send_continue_then_shutdown(*signal.sender));
  co_return both;
}

TEST(JobStopWatch, AStopEndsTheWatchWhetherItCameBeforeOrAfterTheWatchBegan) {
  struct Case {
    const char* name;
    std::function<StopSignalAtStart()> arrange;
  };
  const Case cases[] = {
      {"sent before the watch, not read yet",
       [] {
         StopSignalAtStart signal = signal_holding(JobStopSignal::Continue);
         signal.sender->send(JobStopSignal::ControlPlaneCancel);
         return signal;
       }},
      // A watch that took the stop in while another operand of its race won the same turn.
      {"sent before the watch and already read by this receiver",
       [] {
         StopSignalAtStart signal = signal_holding(JobStopSignal::Continue);
         signal.sender->send(JobStopSignal::ControlPlaneCancel);
         EXPECT_EQ(test_support::run_async(signal.receiver.changed()), JobStopSignal::ControlPlaneCancel);
         return signal;
       }},
      // How the job runner hands over a stop known before execution began: the channel's first
      // value, its sender gone.
      {"the channel's first value, its sender gone",
       [] {
         StopSignalAtStart signal = signal_holding(JobStopSignal::ControlPlaneCancel);
         signal.sender.reset();
         return signal;
       }},
  };
  for (const Case& c : cases) {
    StopSignalAtStart signal = c.arrange();
    EXPECT_EQ(test_support::run_async(stop_within(signal.receiver, 60s)), JobStopSignal::ControlPlaneCancel)
        << c.name;
    EXPECT_EQ(test_support::run_async(wait_for_job_stop(signal.receiver)), JobStopSignal::ControlPlaneCancel)
        << c.name;
  }
}

TEST(JobStopWatch, WaitsPastContinueForTheStopThatFollows) {
  StopSignalAtStart signal = signal_holding(JobStopSignal::Continue);
  EXPECT_EQ(test_support::run_async(watch_beside_sender(signal)), JobStopSignal::Shutdown);
}

TEST(JobStopWatch, ASignalThatCanNoLongerChangeNeverStopsAGeneration) {
  StopSignalAtStart signal = signal_holding(JobStopSignal::Continue);
  signal.sender->send(JobStopSignal::Continue);
  signal.sender.reset();
  EXPECT_EQ(test_support::run_async(wait_for_job_stop(signal.receiver)), std::nullopt);
  EXPECT_EQ(test_support::run_async(stop_within(signal.receiver, 50ms)), std::nullopt);
}

}  // namespace
}  // namespace zarn::execution
