/*
 * Builds the heartbeat bodies: the start-up probe and the regular one, which adds host telemetry
 * and diagnostics. Both read the concurrency cap once and use it for the node description and the
 * capabilities, so the two state the same limit. In the regular body the order matters: the worker
 * pressure rule runs before the cap is read, and the registry is given this beat's figures before
 * its snapshot is taken.
 */
#include "src/heartbeat/heartbeat_payload.hpp"

#include <optional>
#include <utility>

#include "src/config/audit_disk_space.hpp"
#include "src/config/environment.hpp"
#include "src/config/kept_audit_tools.hpp"
#include "src/identity/configured_text.hpp"
#include "src/identity/installation_id.hpp"
#include "src/status/software_info.hpp"

namespace zarn::heartbeat {

// Both bodies go through here, so a field added here reaches the start-up probe and the regular
// beats alike. Job count and availability are left to the callers.
void describe_node(models::NodeHeartbeatRequest& request, const config::Cli& cli, std::uint16_t cap) {
  request.wallet_address = identity::configured_wallet_address(cli);
  request.node_fleet_id = identity::configured_identity_text(cli.node_fleet_id);
  request.ephemeral_registration = cli.ephemeral_registration;
  request.build_fingerprint = identity::configured_identity_text(cli.build_fingerprint);
  request.build_channel = identity::configured_identity_text(cli.build_channel);
  request.stake_proof = identity::configured_identity_text(cli.stake_proof);
  request.requested_max_concurrency = cap;
  request.software = status::agent_software_info();
  request.managed_models = cli.managed_models_enabled();
}

boost::asio::awaitable<models::NodeCapabilities> capabilities_with_cap(const config::Cli& cli,
                                                                      const runtime::LlamaCliRuntime& runtime,
                                                                      std::uint16_t cap) {
  // Both figures are measured on the blocking pool and served as last measured, so neither a
  // disk nor a tool that stopped answering holds a heartbeat.
  const std::optional<std::uint64_t> audit_disk_free = co_await config::kept_audit_disk_free_bytes(cli);
  const std::optional<config::AuditToolProbes> audit_tools = co_await config::kept_audit_tool_probes();
  // A figure that has not been measured is handed on as absent, which keeps it distinct from a
  // measured 0.
  models::NodeCapabilities capabilities = cli.capabilities_with_audit_tools(
      runtime.model_execution_capabilities(), runtime.openclaw_capabilities(), audit_disk_free, audit_tools);
  // Replaces the limit the capabilities came with, so that it agrees with
  // requested_max_concurrency.
  capabilities.max_concurrent_jobs = cap;
  co_return capabilities;
}

boost::asio::awaitable<models::NodeHeartbeatRequest> startup_probe_heartbeat(const config::Cli& cli,
                                                                             const runtime::LlamaCliRuntime& runtime) {
  const std::uint16_t cap = runtime.effective_max_concurrent_jobs(cli);
  // With no jobs to weigh against the cap, availability is set outright.
  models::NodeHeartbeatRequest probe{.active_jobs = 0, .available = true};
  describe_node(probe, cli, cap);
  probe.execution_profile = co_await runtime.execution_profile();
  probe.capabilities = co_await capabilities_with_cap(cli, runtime, cap);
  probe.model_cache_states = co_await runtime.model_cache_states();
  probe.model_inventory = co_await runtime.managed_inventory_reports();
  probe.model_action_updates = co_await runtime.take_model_action_updates();
  probe.openclaw_runtime_inventory = co_await runtime.openclaw_inventory();
  co_return probe;
}

boost::asio::awaitable<models::NodeHeartbeatRequest> heartbeat_payload_with_diagnostics(
    const config::Cli& cli, const runtime::LlamaCliRuntime& runtime, std::uint16_t active_jobs, bool draining,
    std::shared_ptr<status::AgentDiagnosticsRegistry> diagnostics) {
  models::NodeHeartbeatRequest request;
  request.model_inventory = co_await runtime.managed_inventory_reports();
  request.model_action_updates = co_await runtime.take_model_action_updates();
  request.openclaw_runtime_inventory = co_await runtime.openclaw_inventory();
  models::NodeHostTelemetry sample = co_await runtime.host_telemetry(cli, active_jobs);
  // The rule works from the sample just taken, so host_telemetry has to come first.
  co_await runtime.reconcile_mlx_worker_pressure(sample, active_jobs);

  // After the pressure rule, so a lowered MLX worker limit already bounds the cap.
  const std::uint16_t cap = runtime.effective_max_concurrent_jobs(cli);
  // Three active jobs under a cap of 4 give 0.75. The value exceeds 1 when the cap has fallen
  // below the number of jobs already running. Without the casts this would be an integer division.
  sample.queue_saturation = static_cast<float>(active_jobs) / static_cast<float>(cap);

  models::NodeCapabilities capabilities = co_await capabilities_with_cap(cli, runtime, cap);

  // The flag decides only whether the sample is recorded and sent; it is measured either way,
  // because the pressure rule needs it.
  const bool telemetry_on = config::env_flag("ZARN_AGENT_HOST_TELEMETRY_ENABLED");
  if (diagnostics) {
    // Recorded ahead of snapshot() below, so this beat's diagnostics can already reflect these
    // updates.
    diagnostics->record_model_action_updates(request.model_action_updates);
    if (telemetry_on) diagnostics->record_host_telemetry(sample, cap);
  }

  request.active_jobs = active_jobs;
  // Under a cap of 4, three active jobs leave the node available and four do not; a draining node
  // is unavailable at any count.
  request.available = !draining && active_jobs < cap;
  describe_node(request, cli, cap);
  request.execution_profile = co_await runtime.execution_profile();
  request.capabilities = std::move(capabilities);
  request.model_cache_states = co_await runtime.model_cache_states();
  // Moved only now, since record_host_telemetry still had to read the sample.
  if (telemetry_on) request.host_telemetry = std::move(sample);
  // The registry pointer may be null; the body then carries neither diagnostics nor operator
  // action updates.
  if (diagnostics) {
    request.diagnostics = diagnostics->snapshot();
    request.operator_action_updates = diagnostics->take_operator_action_updates();
  }
  co_return request;
}

}  // namespace zarn::heartbeat
