#pragma once
// The body of a heartbeat: the node's load and availability, what it is and offers, its
// inventories, a fresh telemetry sample and, with the diagnostics registry, its diagnostics.
//
// Building is not a pure read: it drains the queued model-action updates (and, with the
// registry, the operator-action updates) into the body, runs the resident-MLX worker-pressure
// rule on the sample before the concurrency cap is worked out, and feeds the diagnostic rules
// before the diagnostics snapshot is taken. Drained updates belong to the body whether or not
// it is delivered.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

#include "core/models/heartbeat_request.hpp"
#include "core/models/node_capabilities.hpp"
#include "src/config/cli.hpp"
#include "src/runtime/llama_cli_runtime.hpp"
#include "src/status/diagnostics_registry.hpp"

namespace zarn::heartbeat {

// What every heartbeat body, the start-up probe included, says of the node from its
// configuration: the identity texts (trimmed, absent when blank), `cap` as the requested
// concurrency, the agent's software and whether the control plane manages the models.
void describe_node(models::NodeHeartbeatRequest& request, const config::Cli& cli, std::uint16_t cap);

// The capability descriptor with `max_concurrent_jobs` set to `cap`. Built on the blocking pool
// when the audit tools are due to be run to see whether they work.
boost::asio::awaitable<models::NodeCapabilities> capabilities_with_cap(const config::Cli& cli,
                                                                      const runtime::LlamaCliRuntime& runtime,
                                                                      std::uint16_t cap);

// The body of the start-up probe that tests a stored session: a heartbeat of an idle, available
// node without telemetry or diagnostics. Takes the queued model-action updates, which are not
// queued again even when the probe fails.
boost::asio::awaitable<models::NodeHeartbeatRequest> startup_probe_heartbeat(const config::Cli& cli,
                                                                             const runtime::LlamaCliRuntime& runtime);

// `active_jobs` and `draining` are read by the caller once, before the build. Without a
// registry no diagnostic rule runs, "diagnostics" is absent and no operator-action update is
// taken. Never fails.
boost::asio::awaitable<models::NodeHeartbeatRequest> heartbeat_payload_with_diagnostics(
    const config::Cli& cli, const runtime::LlamaCliRuntime& runtime, std::uint16_t active_jobs, bool draining,
    std::shared_ptr<status::AgentDiagnosticsRegistry> diagnostics);

}  // namespace zarn::heartbeat
