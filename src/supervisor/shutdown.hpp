#pragma once
// Graceful shutdown, after the claim loop has seen the interrupt: the node is marked draining
// and says so in one extra heartbeat; the running jobs get a grace period to end on their own;
// those still running are then told to stop, the control plane hears once more, and they get a
// second grace period. Jobs still running after that are no longer waited for.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "src/context/agent_context.hpp"
#include "src/context/job_state.hpp"

namespace zarn::supervisor {

// True when the count was seen at 0 before `grace` ran out or at the look that follows it; the
// count is looked at at once and then every 250 ms.
boost::asio::awaitable<bool> wait_for_active_jobs(std::chrono::nanoseconds grace,
                                                  const std::atomic<std::uint16_t>& active_jobs);

// Sends Shutdown to every running job that still listens, logging each; returns how many.
boost::asio::awaitable<std::size_t> signal_all_running_jobs_for_shutdown(context::RunningJobs& running_jobs);

// Sets the drain flag and runs the sequence with max(`shutdown_grace_secs`, 1) and
// max(`shutdown_cancel_grace_secs`, 1) seconds of grace. Each grace period begins with its
// heartbeat and bounds it: a heartbeat still unanswered at the end of its period is given up,
// so the whole sequence ends within the two periods (plus a 250 ms look each). Never fails: a
// failed heartbeat is logged and the sequence goes on.
boost::asio::awaitable<void> graceful_shutdown(const context::AgentRuntimeContext& context,
                                               context::SharedJobState& jobs);

}  // namespace zarn::supervisor
