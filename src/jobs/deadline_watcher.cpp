#include "src/jobs/deadline_watcher.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <random>
#include <utility>
#include <variant>

#include "src/async/time.hpp"

namespace zarn::jobs {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using execution::JobStopSignal;

// What ended one wait of the forwarding task: a value of the supervisor's channel (none: the
// channel closed), or the deadline.
struct StopWaitResult {
  std::optional<JobStopSignal> signal;
  bool deadline_passed = false;
};

// Neither event has priority: the operand that is examined first is drawn afresh for every
// wait, so when both are ready either may be taken.
bool channel_examined_first() {
  thread_local std::minstd_rand bits{std::random_device{}()};
  return (bits() & 1U) != 0;
}

asio::awaitable<StopWaitResult> wait_for_stop_or_deadline(execution::JobStopReceiver& upstream,
                                                          std::chrono::steady_clock::time_point due) {
  StopWaitResult result;
  if (channel_examined_first()) {
    auto changed = upstream.changed();
    auto timer = async::sleep_until(due);
    auto first = co_await (std::move(changed) || std::move(timer));
    if (first.index() == 0) {
      result.signal = std::get<0>(first);
    } else {
      result.deadline_passed = true;
    }
  } else {
    auto timer = async::sleep_until(due);
    auto changed = upstream.changed();
    auto first = co_await (std::move(timer) || std::move(changed));
    if (first.index() == 1) {
      result.signal = std::get<1>(first);
    } else {
      result.deadline_passed = true;
    }
  }
  co_return result;
}

asio::awaitable<void> forward_stop_signal(execution::JobStopReceiver upstream, execution::JobStopSender downstream,
                                          std::optional<std::chrono::steady_clock::time_point> due) {
  for (;;) {
    StopWaitResult result;
    if (due) {
      result = co_await wait_for_stop_or_deadline(upstream, *due);
    } else {
      result.signal = co_await upstream.changed();
    }
    if (result.deadline_passed) {
      downstream.send(JobStopSignal::RuntimeDeadline);
      co_return;
    }
    if (!result.signal) {
      downstream.send(JobStopSignal::Shutdown);
      co_return;
    }
    if (*result.signal != JobStopSignal::Continue) {
      downstream.send(*result.signal);
      co_return;
    }
  }
}

}  // namespace

RuntimeDeadlineWatch runtime_deadline_cancel_receiver(const asio::any_io_executor& executor,
                                                      execution::JobStopReceiver job_stop,
                                                      std::optional<UtcTime> deadline) {
  const UtcTime now = UtcTime::now();
  // A stop already known is in the new channel from the start: execution may read the signal
  // once without waiting, before a forwarding task would have run.
  std::optional<JobStopSignal> known;
  if (job_stop.current() != JobStopSignal::Continue) {
    known = job_stop.current();
  } else if (job_stop.is_closed()) {
    known = JobStopSignal::Shutdown;
  } else if (deadline && *deadline <= now) {
    known = JobStopSignal::RuntimeDeadline;
  }
  if (known) {
    auto [sender, receiver] = execution::JobStopChannel::channel(*known);
    return {std::move(receiver), async::TaskHandle()};
  }

  std::optional<std::chrono::steady_clock::time_point> due;
  if (deadline) due = async::deadline_after(*deadline - now);
  auto [sender, receiver] = execution::JobStopChannel::channel(JobStopSignal::Continue);
  async::TaskHandle task = async::spawn(
      executor, forward_stop_signal(std::move(job_stop), std::move(sender), due), "runtime deadline watcher");
  return {std::move(receiver), std::move(task)};
}

}  // namespace zarn::jobs
