#pragma once
// src/context: what every long-lived task of the running node holds: AgentRuntimeContext, the
// node session and the shared session cell, the enrollment identity, and the job state the
// claim loop shares with the job tasks, the heartbeat and the shutdown. It sits below those
// tasks so that each of them can take it without reaching up to the supervisor.

#include "src/context/agent_context.hpp"
#include "src/context/agent_session.hpp"
#include "src/context/enrollment_identity.hpp"
#include "src/context/job_state.hpp"
#include "src/context/session_recovery_lock.hpp"
#include "src/context/shared_session.hpp"
