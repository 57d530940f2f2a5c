/*
 * Builds heartbeat requests for a test node and checks them, either as the typed request or as the
 * JSON text it serialises to. A test first changes the node's configuration, the environment or
 * the queued updates, then calls the fixture's build, which runs the asynchronous builder to its
 * end. Node and registry live as long as one test, so several builds in a test share their queues
 * and the order of those builds matters.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/wire/to_value.hpp"
#include "src/heartbeat/heartbeat_payload.hpp"
#include "tests/support/node_rig.hpp"
#include "tests/support/run_async.hpp"

namespace zarn::heartbeat {
namespace {

using test_support::run_async;
using test_support::ScopedEnv;

struct HeartbeatPayloadTest : ::testing::Test {
  test_support::NodeRig node;
  // Must stay below node: members are initialised in the order they are declared, and this one
  // uses the writer inside node.transport.
  std::shared_ptr<status::AgentDiagnosticsRegistry> registry =
      std::make_shared<status::AgentDiagnosticsRegistry>(node.transport.writer);
  // Pinned so that the settings of the machine running the tests cannot decide the outcome. Tests
  // that need another value put their own ScopedEnv on top.
  ScopedEnv telemetry{"ZARN_AGENT_HOST_TELEMETRY_ENABLED", std::nullopt};
  ScopedEnv gpu{"ZARN_AGENT_GPU_TELEMETRY_ENABLED", "false"};

  // A build takes the queued updates with it, so a test that wants to look at them must keep the
  // returned request. With with_registry false the builder gets a null registry.
  models::NodeHeartbeatRequest build(std::uint16_t active_jobs = 0, bool draining = false, bool with_registry = true) {
    return run_async(heartbeat_payload_with_diagnostics(node.cli, node.runtime, active_jobs, draining,
                                                        with_registry ? registry : nullptr));
  }
  // Goes through the serialised text because only there can a test tell a field that was left out
  // from one sent with an empty value.
  nlohmann::json build_json(std::uint16_t active_jobs = 0, bool draining = false, bool with_registry = true) {
    return nlohmann::json::parse(wire::to_json(build(active_jobs, draining, with_registry)));
  }
};

TEST_F(HeartbeatPayloadTest, DescribesTheNodeFromItsConfiguration) {
  // Text is trimmed before it is sent: " 0xwallet " becomes "0xwallet", while "  " trims to
  // nothing and is then left out just like the empty build_channel.
  node.cli.wallet_address = " 0xwallet ";
  node.cli.node_fleet_id = "  ";
  node.cli.build_fingerprint = " fp-1 ";
  node.cli.build_channel = "";
  // A cap of 0 is raised to 1, and both places that report the cap must agree on it.
  node.cli.max_concurrent_jobs = 0;
  const nlohmann::json body = build_json();
  EXPECT_EQ(body["wallet_address"], "0xwallet");
  EXPECT_EQ(body["build_fingerprint"], "fp-1");
  // The key itself must be missing; a field sent as null would still count as contained and fail
  // here.
  for (const char* absent : {"status", "node_fleet_id", "build_channel", "stake_proof"}) {
    EXPECT_FALSE(body.contains(absent)) << absent;
  }
  EXPECT_EQ(body["requested_max_concurrency"], 1);
  EXPECT_EQ(body["capabilities"]["max_concurrent_jobs"], 1);
  EXPECT_EQ(body["managed_models"], true);
  EXPECT_EQ(body["software"], nlohmann::json::parse(R"({"agent_version":"0.1.0","build_version":"0.1.0",)"
                                                    R"("tool_protocol_version":"openai_tool_calls_v1",)"
                                                    R"("platform_os":"linux","platform_arch":"x86_64"})"));
  // Empty lists, unlike empty optional strings, are sent, as [].
  EXPECT_EQ(body["openclaw_runtime_inventory"], nlohmann::json::array());
  EXPECT_EQ(body["usage_receipts"], nlohmann::json::array());
  EXPECT_TRUE(body.contains("diagnostics"));
  EXPECT_TRUE(body.contains("host_telemetry"));
}

TEST_F(HeartbeatPayloadTest, AvailabilityAndQueueSaturationFollowTheCap) {
  // Saturation is active jobs divided by the cap and is not cut off at 1: 1 of 2 gives 0.5, 3 of 2
  // gives 1.5. The node is available only while it is not draining and has fewer active jobs than
  // the cap, so the second row is idle yet unavailable.
  const struct {
    std::uint16_t max_jobs, active_jobs;
    bool draining, available;
    float saturation;
  } cases[] = {
      {1, 0, false, true, 0.0f}, {1, 0, true, false, 0.0f}, {1, 1, false, false, 1.0f},
      {2, 1, false, true, 0.5f}, {2, 3, false, false, 1.5f},
  };
  for (const auto& c : cases) {
    node.cli.max_concurrent_jobs = c.max_jobs;
    const auto body = build(c.active_jobs, c.draining);
    EXPECT_EQ(body.active_jobs, c.active_jobs);
    EXPECT_EQ(body.available, c.available) << c.active_jobs << "/" << c.max_jobs;
    ASSERT_TRUE(body.host_telemetry);
    // Exact comparison of floats works here because 0, 0.5, 1 and 1.5 all have an exact binary
    // form.
    EXPECT_EQ(body.host_telemetry->queue_saturation, c.saturation);
  }
}

TEST_F(HeartbeatPayloadTest, TelemetrySwitchedOffOnlyByAFalseWord) {
  // The word is trimmed and compared without regard to case, so "OFF" and " false " both count.
  for (const char* value : {"OFF", " false ", "0"}) {
    ScopedEnv off("ZARN_AGENT_HOST_TELEMETRY_ENABLED", value);
    EXPECT_FALSE(build().host_telemetry) << value;
  }
  // A value that is not understood, even an empty one, leaves telemetry on.
  for (const char* value : {"maybe", "", "1"}) {
    ScopedEnv on("ZARN_AGENT_HOST_TELEMETRY_ENABLED", value);
    EXPECT_TRUE(build().host_telemetry) << value;
  }
}

TEST_F(HeartbeatPayloadTest, QueuedUpdatesTravelOnceAndFeedTheRulesBeforeTheSnapshot) {
  // Keeps the host rules, which judge this machine, out of the snapshot.
  ScopedEnv no_telemetry("ZARN_AGENT_HOST_TELEMETRY_ENABLED", "false");
  const Uuid model_action = Uuid::random_v4();
  const Uuid operator_action = Uuid::random_v4();
  // The guard from try_lock is a temporary that ends with this statement, so the state is unlocked
  // again before build needs it.
  node.runtime.managed_state()->try_lock().value()->updates.push_back(
      {.action_id = model_action, .state = models::NodeModelActionState::Failed, .failure = "checksum mismatch"});
  registry->update_operator_action_state(operator_action, models::NodeOperatorActionKind::RerunPreflight,
                                         models::NodeOperatorActionState::Completed, "done", std::nullopt);

  // Without the registry only the model-action updates go, and no rule runs.
  const auto bare = build(0, false, false);
  EXPECT_EQ(bare.model_action_updates.size(), 1u);
  EXPECT_FALSE(bare.diagnostics);
  EXPECT_TRUE(bare.operator_action_updates.empty());
  // The failed model action has already been sent, yet it left no issue behind: the rules need a
  // registry to record into.
  EXPECT_TRUE(registry->snapshot().active_issues.empty());

  // The build without a registry emptied the queue, so the same failure is queued again. The
  // operator update was not taken by that build and is still waiting in the registry.
  node.runtime.managed_state()->try_lock().value()->updates.push_back(
      {.action_id = model_action, .state = models::NodeModelActionState::Failed, .failure = "checksum mismatch"});
  const auto first = build();
  ASSERT_EQ(first.model_action_updates.size(), 1u);
  ASSERT_EQ(first.operator_action_updates.size(), 1u);
  EXPECT_EQ(first.operator_action_updates[0].action_id, operator_action);
  ASSERT_TRUE(first.diagnostics);
  // The issue shows up in the same heartbeat as the update that caused it. If the snapshot were
  // taken before the rules ran, this list would be empty and the issue would arrive one heartbeat
  // late.
  ASSERT_EQ(first.diagnostics->active_issues.size(), 1u);
  EXPECT_EQ(first.diagnostics->active_issues[0].code, models::NodeDiagnosticCode::ManagedModelStageFailed);

  // Nothing was queued since the first build, so an update appearing here would mean it was sent
  // twice.
  const auto second = build();
  EXPECT_TRUE(second.model_action_updates.empty());
  EXPECT_TRUE(second.operator_action_updates.empty());
}

}  // namespace
}  // namespace zarn::heartbeat
