#pragma once
// The heartbeats of a graceful shutdown, sent beside the periodic ones: the node says at once
// that it no longer takes work and how many jobs still run. Of the answer only the outstanding
// cancellations (logged), the cache policy hint (logged) and the model actions are used.

#include <boost/asio/awaitable.hpp>

#include "src/context/agent_context.hpp"
#include "src/context/job_state.hpp"

namespace zarn::heartbeat {

// Builds the body without the diagnostics registry and sends it signed with the current
// session. Throws the exchange's error unchanged (a refused session included: no recovery).
boost::asio::awaitable<void> send_heartbeat_once(const context::AgentRuntimeContext& context,
                                                 const context::SharedJobState& jobs);

}  // namespace zarn::heartbeat
