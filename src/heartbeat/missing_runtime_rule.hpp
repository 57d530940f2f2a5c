#pragma once
// The missing-binary rule: one critical issue per configured llama.cpp tool that does not run.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "src/config/cli.hpp"
#include "src/config/environment.hpp"
#include "src/status/diagnostics_registry.hpp"

namespace zarn::heartbeat {

// Probes the tools on the blocking pool (each probe is a child process the caller must not
// wait for on an async thread), then raises `missing_llama_cli` and `missing_llama_tokenize`
// for those that do not run, suggesting the runtime set-up when ZARN_AUTO_SETUP_LLAMA or
// ZARN_SETUP_LLAMA allows it, else a preflight re-run. Raises and resolves nothing when both
// run: clearing them belongs to the operator actions that fix them.
boost::asio::awaitable<void> record_missing_runtime_diagnostics(
    std::shared_ptr<status::AgentDiagnosticsRegistry> registry, config::Cli cli, std::optional<std::string> detail,
    const config::Environment& env = config::Environment::process());

}  // namespace zarn::heartbeat
