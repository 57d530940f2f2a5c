#pragma once
// The heartbeat loop: the background task that reports the node at a fixed period for as long as
// the agent runs. Each beat builds the body, sends it signed with the current session, and
// applies the answer, or records why the beat failed and recovers a refused session.
//
//   tick ── build body ── snapshot session ── POST /v1/nodes/{id}/heartbeat
//                                               │ answer            │ failure
//                                     apply answer          transport issue, heartbeat_report_failed
//                                                                   │ session refused?
//                                                      no: WARN     yes: node_auth_failed, recover_session
//                                                                        ok: resolve node_auth_failed
//                                                                        failed: WARN, WARN

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "src/context/agent_context.hpp"
#include "src/context/job_state.hpp"
#include "src/status/diagnostics_registry.hpp"

namespace zarn::heartbeat {

// One beat: never fails (its failures are recorded and logged); an abort ends it where it stands.
boost::asio::awaitable<void> heartbeat_once(const context::AgentRuntimeContext& context,
                                            const context::SharedJobStateHandle& jobs,
                                            const std::shared_ptr<status::AgentDiagnosticsRegistry>& registry);

// A beat every max(`heartbeat_interval_secs`, 1) seconds, the first at once; missed ticks are
// skipped and beats never overlap. Ends only when its task is aborted.
boost::asio::awaitable<void> heartbeat_loop(context::AgentRuntimeContext context,
                                            context::SharedJobStateHandle jobs,
                                            std::shared_ptr<status::AgentDiagnosticsRegistry> registry);

}  // namespace zarn::heartbeat
