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

#include <string>

#include "core/models/heartbeat_request.hpp"
#include "src/config/cli.hpp"
#include "src/control_plane/requests.hpp"
#include "src/identity/agent_session.hpp"
#include "src/identity/enrollment_identity.hpp"
#include "src/runtime/llama_cli_runtime.hpp"

namespace zarn::identity {

// The body of the start-up probe: a heartbeat of an idle, available node without telemetry
// or diagnostics. Takes the queued model-action updates, which are not queued again even
// when the probe fails.
boost::asio::awaitable<models::NodeHeartbeatRequest> startup_probe_heartbeat(const config::Cli& cli,
                                                                             const runtime::LlamaCliRuntime& runtime);

// Throws the session file's load error (nothing is sent then), the registration's error when
// every way failed, or the save error (the new session is then not used). Logs only the
// outcome of the probe.
boost::asio::awaitable<AgentSession> resolve_session(const config::Cli& cli, const runtime::LlamaCliRuntime& runtime,
                                                     control_plane::HttpClientHandle client,
                                                     control_plane::PoolHandle pool,
                                                     const EnrollmentIdentity& enrollment_identity,
                                                     const std::string& installation_id);

}  // namespace zarn::identity
