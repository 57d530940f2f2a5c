// The agent itself is not in this build yet; starting it ends with an error naming the command.

#include "src/supervisor/run_agent.hpp"

#include "core/error/error.hpp"

namespace zarn::supervisor {

boost::asio::awaitable<void> run_agent(config::Cli) {
  throw Error("zarn-agent start (the node agent) is not available in this build yet");
  co_return;
}

}  // namespace zarn::supervisor
