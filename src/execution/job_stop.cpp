/*
 * Names a job's stop signals and waits for one in two ways: the first wait also reports that no
 * stop can come any more, the second builds on it and in that case does not return.
 */
#include "src/execution/job_stop.hpp"

#include "src/async/time.hpp"

namespace zarn::execution {

std::string_view variant_name(JobStopSignal signal) noexcept {
  switch (signal) {
    case JobStopSignal::Continue:
      return "Continue";
    case JobStopSignal::ControlPlaneCancel:
      return "ControlPlaneCancel";
    case JobStopSignal::Shutdown:
      return "Shutdown";
    case JobStopSignal::RuntimeDeadline:
      return "RuntimeDeadline";
  }
  return "Continue";
}

boost::asio::awaitable<std::optional<JobStopSignal>> wait_for_job_stop(JobStopReceiver& stop) {
  // The value as it stands first: changed() only reports values this receiver has not read.
  if (const JobStopSignal now = stop.current(); now != JobStopSignal::Continue) co_return now;
  for (;;) {
    const std::optional<JobStopSignal> next = co_await stop.changed();
    if (!next) co_return std::nullopt;
    // A fresh value of `Continue` is no stop, so the wait goes on.
    if (*next != JobStopSignal::Continue) co_return next;
  }
}

boost::asio::awaitable<JobStopSignal> job_stop_requested(JobStopReceiver& stop) {
  if (const std::optional<JobStopSignal> signal = co_await wait_for_job_stop(stop)) co_return *signal;
  // One sleep lasts a bounded time, so it is repeated; returning here would look like a stop to
  // the race.
  for (;;) co_await async::sleep_for(async::kMaxWait);
}

}  // namespace zarn::execution
