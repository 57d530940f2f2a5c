#pragma once
// src/heartbeat: how the node reports its health: the heartbeat (its body, its loop, the
// application of its answer and the shutdown heartbeats), the startup-diagnostics report and
// the missing-runtime rule. The status file and the diagnostics registry live in src/status,
// host telemetry in src/telemetry.

#include "src/heartbeat/heartbeat_answer.hpp"
#include "src/heartbeat/heartbeat_loop.hpp"
#include "src/heartbeat/heartbeat_payload.hpp"
#include "src/heartbeat/missing_runtime_rule.hpp"
#include "src/heartbeat/shutdown_heartbeat.hpp"
#include "src/heartbeat/startup_diagnostics.hpp"
