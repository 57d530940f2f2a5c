#pragma once
// The runtime-deadline watcher: joins a job's stop signal from the supervisor with the runtime
// deadline of the job's `prepare` answer, so that execution reads both through one receiver.
//
//   supervisor's channel ──┐
//                          ├─> forwarding task ──> new channel ──> execution
//   deadline timer ────────┘   (sends at most one value, then ends)
//
// The forwarding task passes on the first `ControlPlaneCancel`, `Shutdown` or `RuntimeDeadline`
// the supervisor writes (`Continue` is ignored), sends `Shutdown` when the supervisor's channel
// closes, and `RuntimeDeadline` when the deadline passes. The job runner aborts the task as soon
// as execution returns, so nothing reaches execution after that.
//
// A stop already known when the watcher is armed (a value written to the supervisor's channel
// while the job was prepared, a closed channel, a deadline already passed) is the new channel's
// value from the start, with no task: execution that reads the signal once, without waiting,
// cannot miss it.

#include <boost/asio/any_io_executor.hpp>

#include <optional>

#include "core/types/utc_time.hpp"
#include "src/async/task.hpp"
#include "src/execution/job_stop.hpp"

namespace zarn::jobs {

struct RuntimeDeadlineWatch {
  execution::JobStopReceiver receiver;  // `Continue` until a stop, or the stop already known
  async::TaskHandle task;               // the forwarding task; none when the stop was known
};

// Creates the new channel and spawns the forwarding task on `executor`; never fails, never waits.
// The timer runs on the monotonic clock from this call on: the wall clock is read once, here.
RuntimeDeadlineWatch runtime_deadline_cancel_receiver(const boost::asio::any_io_executor& executor,
                                                      execution::JobStopReceiver job_stop,
                                                      std::optional<UtcTime> deadline);

}  // namespace zarn::jobs
