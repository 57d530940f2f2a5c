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
// closes, and `RuntimeDeadline` when the deadline passes. A value written before the watcher
// started that the job had not read yet still counts. The job runner aborts the task as soon as
// execution returns, so nothing reaches execution after that.

#include <boost/asio/any_io_executor.hpp>

#include <optional>

#include "core/types/utc_time.hpp"
#include "src/async/task.hpp"
#include "src/execution/job_stop.hpp"

namespace zarn::jobs {

struct RuntimeDeadlineWatch {
  execution::JobStopReceiver receiver;  // starts at `Continue`
  async::TaskHandle task;               // the forwarding task
};

// Creates the new channel and spawns the forwarding task on `executor`; never fails, never waits.
// The timer runs on the monotonic clock from this call on: the wall clock is read once, here.
RuntimeDeadlineWatch runtime_deadline_cancel_receiver(const boost::asio::any_io_executor& executor,
                                                      execution::JobStopReceiver job_stop,
                                                      std::optional<UtcTime> deadline);

}  // namespace zarn::jobs
