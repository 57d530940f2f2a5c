#pragma once
// A running job's stop signal: one latest-value channel per job. The claim loop creates it
// holding `Continue`; the heartbeat writes `ControlPlaneCancel` into it, the shutdown `Shutdown`,
// and the job runner's deadline watcher `RuntimeDeadline` into the copy that execution reads.

#include <cstdint>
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

}  // namespace zarn::execution
