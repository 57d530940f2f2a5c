#pragma once
// src/supervisor: the agent's asynchronous main: start-up in a fixed order, the node session,
// the background tasks, the claim loop with its concurrency cap and job dispatch, and graceful
// shutdown on the interrupt signal.
//
//   start-up ──> heartbeat, rotation, discovery tasks ──> claim loop ── interrupt ──>
//      │         stop rotation and discovery ──> graceful shutdown ──> stop heartbeat ──> success
//      └── interrupt ──> start-up abandoned at its next wait ──> success

#include <boost/asio/awaitable.hpp>

#include "src/config/cli.hpp"

namespace zarn::supervisor {

// Runs the node agent with its configuration until the interrupt signal (SIGINT or SIGTERM)
// and a graceful shutdown, then succeeds. The signals are listened for from the start: one
// that comes during start-up abandons start-up and succeeds. A start-up failure ends it with
// the failing step's error, after raising its diagnostic issue and, for a failed runtime check
// or node authentication, after sending the startup-diagnostics report.
boost::asio::awaitable<void> run_agent(config::Cli cli);

}  // namespace zarn::supervisor
