#pragma once
// src/heartbeat: how the node reports its health: the heartbeat (its body, its loop, the
// application of its answer and the shutdown heartbeats), the startup-diagnostics report, the
// local status file, the diagnostics registry with its rules and operator-action tracking, and
// host telemetry (CPU, memory, disk, network, GPU and pressure levels) sampled from Linux's own files.

#include "src/heartbeat/diagnostics_registry.hpp"
#include "src/heartbeat/heartbeat_answer.hpp"
#include "src/heartbeat/heartbeat_loop.hpp"
#include "src/heartbeat/heartbeat_payload.hpp"
#include "src/heartbeat/host_telemetry.hpp"
#include "src/heartbeat/missing_runtime_rule.hpp"
#include "src/heartbeat/shutdown_heartbeat.hpp"
#include "src/heartbeat/software_info.hpp"
#include "src/heartbeat/startup_diagnostics.hpp"
#include "src/heartbeat/status_snapshot.hpp"
#include "src/heartbeat/status_writer.hpp"
