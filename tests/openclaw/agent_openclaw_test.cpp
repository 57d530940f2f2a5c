// The real zarn-agent with the OpenClaw runtime host enabled, on the stand-in podman,
// systemd-run and findmnt programs, against the control plane that keeps node state: what the
// node advertises of its host.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/agent_process.hpp"
#include "tests/support/fake_openclaw_host.hpp"
#include "tests/support/node_control_plane.hpp"
#include "tests/support/openclaw_agent.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::openclaw {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::AgentProcess;
using test_support::NodeControlPlane;

// Upper limit for each wait below: the ready line, the first heartbeat and the exit after SIGTERM.
constexpr auto kAgentWait = 20s;

class AgentOpenClawTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running, so no agent is started on such
    // a machine.
    if (!test_support::openclaw_agent_can_run()) GTEST_SKIP() << "no cgroups v2 and no mount namespace";
    // The mount answer has to be in place before start(), because the agent asks findmnt about its
    // runtime root during the preflight.
    host_.set_mount("/dev/mapper/luks-root ext4\n");
  }

  // /bin/true stands in for both llama programs: it exits with 0 whatever its arguments, and these
  // tests run no inference.
  std::unique_ptr<AgentProcess> start() {
    return test_support::start_openclaw_agent(host_, plane_, dir_.path(),
                                              {"--llama-cli-path", "/bin/true", "--llama-tokenize-path", "/bin/true"});
  }

  // Call this only after a heartbeat has arrived, since back() on an empty list is undefined. Each
  // call reads the newest one, so two calls may see different heartbeats.
  json last_heartbeat() const {
    return json::parse(plane_.requests_to(NodeControlPlane::node_path("heartbeat")).back().body);
  }

  test_support::TempDir dir_;
  test_support::FakeOpenClawHost host_;
  NodeControlPlane plane_;
};

TEST_F(AgentOpenClawTest, NodeAdvertisesAHealthyHostAndItsRuntimeInventory) {
  auto agent = start();
  ASSERT_TRUE(agent->wait_for_output("agent ready for inference jobs", kAgentWait)) << agent->out() << agent->err();
  ASSERT_TRUE(plane_.wait_for(NodeControlPlane::node_path("heartbeat"), 1, kAgentWait));

  const json registration = json::parse(plane_.requests_to("/v1/nodes/register").at(0).body);
  // An empty inventory is sent as an empty array; null would not compare equal.
  EXPECT_EQ(registration["openclaw_runtime_inventory"], json::array());
  const json capability = last_heartbeat()["capabilities"]["openclaw_runtime"];
  EXPECT_EQ(capability["enabled"], true);
  EXPECT_EQ(capability["healthy"], true) << capability;
  EXPECT_FALSE(capability.contains("last_error"));
  EXPECT_EQ(capability["backend"], "podman_rootless");
  EXPECT_EQ(capability["network_profile"], "package_web");
  EXPECT_EQ(capability["image_digest"], test_support::openclaw_agent_image());
  // Differs from the default of 16 that applies without a flag, so this value shows that a
  // configured limit is reported.
  EXPECT_EQ(capability["max_runtimes"], 2);
  EXPECT_EQ(capability["runtime_root"], host_.runtime_root().string());
  EXPECT_EQ(last_heartbeat()["openclaw_runtime_inventory"], json::array());
  // The preflight asked podman, and findmnt about the runtime root.
  EXPECT_EQ(host_.calls_of("podman").size(), 2u);
  // Exact counts, so a preflight that asked again for a later heartbeat could make them fail.
  EXPECT_EQ(host_.calls_of("findmnt").size(), 1u);

  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_for_exit(kAgentWait), 0) << agent->out() << agent->err();
}

TEST_F(AgentOpenClawTest, FailedPreflightIsReportedAndTheNodeStillServes) {
  // Set before start(), because the answer is read while the agent starts.
  host_.set_rootless_answer("false\n");
  auto agent = start();
  ASSERT_TRUE(agent->wait_for_output("agent ready for inference jobs", kAgentWait)) << agent->out() << agent->err();
  // The ready line has already been seen, so the failure must be in the output by now and did not
  // stop the start.
  EXPECT_NE(agent->out().find("OpenClaw runtime host preflight failed"), std::string::npos);
  ASSERT_TRUE(plane_.wait_for(NodeControlPlane::node_path("heartbeat"), 1, kAgentWait));
  const json capability = last_heartbeat()["capabilities"]["openclaw_runtime"];
  EXPECT_EQ(capability["healthy"], false);
  EXPECT_EQ(capability["last_error"], "OpenClaw runtime host requires rootless Podman");
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_for_exit(kAgentWait), 0) << agent->out() << agent->err();
}

}  // namespace
}  // namespace zarn::openclaw
