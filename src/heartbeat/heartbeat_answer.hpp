#pragma once
// Applying the control plane's answer to a heartbeat, in this order: the control-plane issues
// resolved, the pending operator actions replaced, the listed jobs cancelled, queued work noted,
// the cache policy hint logged, the model actions handed to the model manager, then every listed
// operator action run one after the other, its progress recorded in the registry for the next
// heartbeats.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/models/heartbeat_answer.hpp"
#include "core/types/uuid.hpp"
#include "src/context/agent_context.hpp"
#include "src/context/job_state.hpp"
#include "src/status/diagnostics_registry.hpp"

namespace zarn::heartbeat {

// `active_jobs` is the count the beat read at its start. Cannot fail: a failing operator action
// ends as `failed` with its bounded error text and the others still run. What the answer
// changes in the registry reaches the status file in one write, when the answer is applied.
boost::asio::awaitable<void> apply_heartbeat_response(const context::AgentRuntimeContext& context,
                                                      std::shared_ptr<status::AgentDiagnosticsRegistry> registry,
                                                      context::RunningJobs& running_jobs,
                                                      std::uint16_t active_jobs, models::NodeHeartbeatResponse answer);

// Stores ControlPlaneCancel in the stop channel of each listed job that runs and still listens,
// logging each; other ids are skipped silently.
boost::asio::awaitable<void> signal_job_cancellations(context::RunningJobs& running_jobs,
                                                      const std::vector<Uuid>& request_ids);

// Runs each action in list order, whatever its state: `running`, the work of its kind, then
// `completed` with the kind's message or `failed` with the bounded error text.
boost::asio::awaitable<void> execute_operator_actions(const context::AgentRuntimeContext& context,
                                                      std::shared_ptr<status::AgentDiagnosticsRegistry> registry,
                                                      std::vector<models::NodeOperatorAction> actions);

}  // namespace zarn::heartbeat
