#pragma once
// AgentRuntimeContext: what the agent's long-lived tasks share, built once per run and handed
// by copy to each task. A copy has its own configuration and runtime settings and shares the
// HTTP client, the control-plane pool, the session cell and the recovery lock, so a session
// replaced through one copy is seen at once by every task.

#include <memory>
#include <string>

#include "src/config/cli.hpp"
#include "src/context/enrollment_identity.hpp"
#include "src/context/session_recovery_lock.hpp"
#include "src/context/shared_session.hpp"
#include "src/control_plane/requests.hpp"
#include "src/runtime/llama_cli_runtime.hpp"

namespace zarn::context {

struct AgentRuntimeContext {
  config::Cli cli;
  runtime::LlamaCliRuntime runtime;
  std::string installation_id;
  EnrollmentIdentity enrollment_identity;
  control_plane::HttpClientHandle http_client;
  control_plane::PoolHandle control_plane_pool;
  SharedSessionHandle session;
  // Held for the whole of one session recovery, so one runs at a time across the claim loop,
  // the heartbeat and the rotation task, and stopped with the agent. Guards no data. Taken
  // before the session's own lock.
  std::shared_ptr<SessionRecoveryLock> session_recovery_lock;
};

}  // namespace zarn::context
