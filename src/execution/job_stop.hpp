#pragma once
// A running job's stop signal: one latest-value channel per job. The claim loop creates it
// holding `Continue`; the heartbeat writes `ControlPlaneCancel` into it, the shutdown `Shutdown`,
// and the job runner's deadline watcher `RuntimeDeadline` into the copy that execution reads.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

#include "src/async/watch.hpp"

namespace zarn::execution {

// A running job's instruction to go on or stop.
enum class JobStopSignal : std::uint8_t {
  Continue,            // set when the job is dispatched
  ControlPlaneCancel,  // the control plane listed the job in a heartbeat answer's cancellations
  Shutdown,            // the agent is stopping and the job outlived the shutdown grace
  RuntimeDeadline,     // the job's runtime deadline passed (set by the job runner's own watcher)
};

// "Continue", "ControlPlaneCancel", "Shutdown", "RuntimeDeadline".
std::string_view variant_name(JobStopSignal signal) noexcept;

using JobStopChannel = async::Watch<JobStopSignal>;
using JobStopSender = JobStopChannel::Sender;
using JobStopReceiver = JobStopChannel::Receiver;

// Waits until the job's signal holds a stop (anything but `Continue`) and returns it. A stop already
// in the signal when the call begins returns at once, whether or not this receiver read it before:
// a watch armed afresh for every piece of a job's output is one operand of a race, and a stop it
// took in while another operand won the same turn must still end the job at the next arming.
// None once the signal can no longer change (its sender is gone) without holding a stop: nothing
// will stop the job. Cancellable.
boost::asio::awaitable<std::optional<JobStopSignal>> wait_for_job_stop(JobStopReceiver& stop);

// wait_for_job_stop() as an operand of a race against a job's own work: a signal that can no
// longer change never stops the work, so that wait lasts until the race ends it. Cancellable.
boost::asio::awaitable<JobStopSignal> job_stop_requested(JobStopReceiver& stop);

}  // namespace zarn::execution
