#pragma once
// The session the starting agent runs with. A stored session is used only once the control
// plane has accepted one heartbeat signed with it; otherwise the node regains a session with
// its enrollment key or, failing that, registers anew, and the new session is saved first.
//
//   session file ── none ──────────────────────────────┐
//        │ stored                                      v
//   probe heartbeat ── refused ──> recovery ── fails ──> recovery ── fails ──> registration
//        │ accepted                   │ session            │ session              │ session
//   the stored session                └──────────── save session file <──────────┘

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

#include "core/models/heartbeat_request.hpp"
#include "src/config/cli.hpp"
#include "src/context/agent_session.hpp"
#include "src/control_plane/requests.hpp"
#include "src/identity/enrollment_identity.hpp"
#include "src/runtime/llama_cli_runtime.hpp"

namespace zarn::identity {

// Builds the body of the start-up probe (the heartbeat's startup_probe_heartbeat); called only
// when a stored session is probed, since building it takes the queued model-action updates.
using StartupProbeBody = std::function<boost::asio::awaitable<models::NodeHeartbeatRequest>()>;

// Throws the session file's load error (nothing is sent then), the registration's error when
// every way failed, or the save error (the new session is then not used). Logs only the
// outcome of the probe.
boost::asio::awaitable<context::AgentSession> resolve_session(const config::Cli& cli,
                                                              const runtime::LlamaCliRuntime& runtime,
                                                              control_plane::HttpClientHandle client,
                                                              control_plane::PoolHandle pool,
                                                              const context::EnrollmentIdentity& enrollment_identity,
                                                              const std::string& installation_id,
                                                              StartupProbeBody probe_body);

}  // namespace zarn::identity
