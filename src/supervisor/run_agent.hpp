#pragma once
// src/supervisor: the agent's asynchronous main: start-up, node session, background tasks,
// the claim loop and graceful shutdown on interrupt.

#include <boost/asio/awaitable.hpp>

#include "src/config/cli.hpp"

namespace zarn::supervisor {

// Runs the node agent with its configuration until the interrupt signal and a graceful
// shutdown; a start-up failure ends it with that `Error`. Ignores the `doctor` option.
boost::asio::awaitable<void> run_agent(config::Cli cli);

}  // namespace zarn::supervisor
