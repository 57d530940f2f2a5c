/*
 * Checks the exact JSON text that a node's heartbeat and its action updates are written as. The
 * tests build structs with designated initializers, pass them to wire::to_json and compare the
 * whole string, so key order, number form and the leaving out of unset members are part of the
 * contract. The heartbeat test writes one request twice, first nearly bare and then filled in, so
 * the second string depends on what the first stage set.
 */
#include <gtest/gtest.h>

#include "core/models/heartbeat_request.hpp"
#include "tests/support/wire_testing.hpp"

namespace zarn::models {
namespace {

using test_support::uuid_of;

// Shared by the action updates and, in the heartbeat test, by a runtime id as well. The expected
// strings spell it out in full, so changing it here means changing them too.
const Uuid kAction = uuid_of("0b9c7a52-1d3e-4f6a-8b2c-9d0e1f2a3b4c");

// An update with just its id and state gives two keys. The unset optional members are left out
// rather than written as null.
TEST(NodeModelActionUpdate, WritesOnlyWhatIsPresent) {
  EXPECT_EQ(wire::to_json(NodeModelActionUpdate{.action_id = kAction, .state = NodeModelActionState::Canceled}),
            R"({"action_id":"0b9c7a52-1d3e-4f6a-8b2c-9d0e1f2a3b4c","state":"canceled"})");
  // Zero and false count as present, so retry_count, cached_bytes and cancel_requested must still
  // appear. The byte counts guard against a detour through double: 18446744073709551615 is the
  // largest 64-bit value, and 9007199254740993 is 2^53 + 1, which a double would round to
  // 9007199254740992.
  const NodeModelActionUpdate full{.action_id = kAction,
                                   .state = NodeModelActionState::Running,
                                   .phase = "downloading",
                                   .bytes_done = 18446744073709551615ULL,
                                   .bytes_total = 9007199254740993ULL,
                                   .retry_count = 0,
                                   .cancel_requested = false,
                                   .inventory_state = ManagedModelInventoryState::Downloading,
                                   .cached_bytes = 0,
                                   .message = "fetching",
                                   .failure = "none yet"};
  EXPECT_EQ(wire::to_json(full),
            R"({"action_id":"0b9c7a52-1d3e-4f6a-8b2c-9d0e1f2a3b4c","state":"running","phase":"downloading",)"
            R"("bytes_done":18446744073709551615,"bytes_total":9007199254740993,"retry_count":0,)"
            R"("cancel_requested":false,"inventory_state":"downloading","cached_bytes":0,"message":"fetching",)"
            R"("failure":"none yet"})");
}

// With the id alone, kind and state still appear, because they have defaults (rerun_preflight and
// queued) instead of being optional. Message and failure are optional and drop out.
TEST(NodeOperatorActionUpdate, WritesOnlyWhatIsPresent) {
  EXPECT_EQ(wire::to_json(NodeOperatorActionUpdate{.action_id = kAction}),
            R"({"action_id":"0b9c7a52-1d3e-4f6a-8b2c-9d0e1f2a3b4c","kind":"rerun_preflight","state":"queued"})");
  EXPECT_EQ(wire::to_json(NodeOperatorActionUpdate{.action_id = kAction,
                                                   .kind = NodeOperatorActionKind::AttemptRuntimeSetup,
                                                   .state = NodeOperatorActionState::Failed,
                                                   .message = "installing llama.cpp",
                                                   .failure = "apt-get failed"}),
            R"({"action_id":"0b9c7a52-1d3e-4f6a-8b2c-9d0e1f2a3b4c","kind":"attempt_runtime_setup","state":"failed",)"
            R"("message":"installing llama.cpp","failure":"apt-get failed"})");
  // Formatting with fmt gives the variant name, "Degraded", while the JSON in the heartbeat test
  // below has "degraded". The two spellings are separate and must not be swapped.
  EXPECT_EQ(fmt::format("{}", NodeStatus::Degraded), "Degraded");
}

TEST(NodeHeartbeatRequest, WritesElevenKeysOrAll) {
  // Just four members are set, yet eleven keys come out: the flags, the two nested records and the
  // lists are written even at their defaults. Empty lists become [] and are not dropped.
  NodeHeartbeatRequest request{.active_jobs = 0,
                               .available = true,
                               .software = {.agent_version = "0.4.1"},
                               .execution_profile = {.runtime_backend = "llama_cpp", .context_window = 4096}};
  const std::string software =
      R"({"agent_version":"0.4.1","build_version":"unknown","tool_protocol_version":"unknown",)"
      R"("platform_os":"unknown","platform_arch":"unknown"})";
  EXPECT_EQ(wire::to_json(request),
            R"({"active_jobs":0,"available":true,"ephemeral_registration":false,"software":)" + software +
                R"(,"execution_profile":{"runtime_backend":"llama_cpp","context_window":4096},)"
                R"("model_cache_states":[],"model_inventory":[],"model_action_updates":[],)"
                R"("openclaw_runtime_inventory":[],"operator_action_updates":[],"usage_receipts":[]})");

  request.active_jobs = 2;
  request.available = false;
  request.status = NodeStatus::Degraded;
  request.wallet_address = "0xabc";
  request.node_fleet_id = "fleet-7";
  request.ephemeral_registration = true;
  request.build_fingerprint = "fp";
  request.build_channel = "beta";
  request.stake_proof = "proof";
  // Zero and, on the next line, false are real values for optional members. A writer that tested
  // for truth instead of presence would lose both keys.
  request.requested_max_concurrency = 0;
  request.managed_models = false;
  request.capabilities = NodeCapabilities{.ram_gb = 8, .cpu_cores = 4, .max_concurrent_jobs = 2};
  request.model_cache_states = {{.model = "qwen", .state = NodeModelCacheState::Cold}};
  request.model_inventory = {{.model = "qwen", .state = ManagedModelInventoryState::Staged}};
  request.model_action_updates = {{.action_id = kAction, .state = NodeModelActionState::Acknowledged}};
  // Backend and network profile are left unset, so the expected text also pins their defaults,
  // podman_rootless and package_web.
  request.openclaw_runtime_inventory = {{.runtime_id = kAction,
                                         .user_id_hash = "h",
                                         .status = OpenClawRuntimeStatus::Ready,
                                         .image_digest = "sha256:ab"}};
  // An empty telemetry record is still present, so host_telemetry is written with its default
  // keys, such as schema version 2 and load averages of 0.0, and not as {}.
  request.host_telemetry = NodeHostTelemetry{};
  request.diagnostics =
      NodeDiagnosticSnapshot{.schema_version = 1, .generated_at = test_support::time_of("2024-01-02T03:04:05Z")};
  request.operator_action_updates = {{.action_id = kAction, .state = NodeOperatorActionState::Running}};
  // The eleven optional members now join the first eleven keys, giving 22. They land at their
  // fixed places between the others: status follows available, and host_telemetry comes before
  // operator_action_updates. Usage receipts were not filled, so the text still ends in an empty
  // list.
  EXPECT_EQ(
      wire::to_json(request),
      R"({"active_jobs":2,"available":false,"status":"degraded","wallet_address":"0xabc","node_fleet_id":"fleet-7",)"
      R"("ephemeral_registration":true,"build_fingerprint":"fp","build_channel":"beta","stake_proof":"proof",)"
      R"("requested_max_concurrency":0,"software":)" +
          software +
          R"(,"execution_profile":{"runtime_backend":"llama_cpp","context_window":4096},"managed_models":false,)"
          R"("capabilities":{"ram_gb":8,"cpu_cores":4,"supported_models":[],"max_concurrent_jobs":2,)"
          R"("model_execution_capabilities":[]},"model_cache_states":[{"model":"qwen","state":"cold"}],)"
          R"("model_inventory":[{"model":"qwen","state":"staged"}],"model_action_updates":[{"action_id":)"
          R"("0b9c7a52-1d3e-4f6a-8b2c-9d0e1f2a3b4c","state":"acknowledged"}],"openclaw_runtime_inventory":[{)"
          R"("runtime_id":"0b9c7a52-1d3e-4f6a-8b2c-9d0e1f2a3b4c","user_id_hash":"h","status":"ready",)"
          R"("backend":"podman_rootless","network_profile":"package_web","image_digest":"sha256:ab"}],)"
          R"("host_telemetry":{"telemetry_schema_version":2,"loadavg_1m":0.0,"loadavg_5m":0.0,"loadavg_15m":0.0,)"
          R"("memory_pressure":"unknown","swap_pressure":"unknown","swap_used_mb":0,"swap_total_mb":0,)"
          R"("thermal_pressure":"unknown","power_source":"unknown","io_pressure":"unknown"},"diagnostics":{)"
          R"("schema_version":1,"generated_at":"2024-01-02T03:04:05Z","active_issues":[],)"
          R"("recent_resolved_issues":[],"recent_events":[]},"operator_action_updates":[{"action_id":)"
          R"("0b9c7a52-1d3e-4f6a-8b2c-9d0e1f2a3b4c","kind":"rerun_preflight","state":"running"}],)"
          R"("usage_receipts":[]})");
}

}  // namespace
}  // namespace zarn::models
