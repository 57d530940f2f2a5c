// The real zarn-agent with the OpenClaw runtime host enabled, on the stand-in podman,
// systemd-run and findmnt programs, against the control plane that keeps node state.
//
// The host's preflight asks for cgroups v2. On a host with cgroups v1 the agent runs in a mount
// namespace of its own whose /sys/fs/cgroup holds a cgroup.controllers file; where no such
// namespace can be made, the test is skipped.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "src/async/process_run.hpp"
#include "tests/support/agent_process.hpp"
#include "tests/support/fake_openclaw_host.hpp"
#include "tests/support/node_control_plane.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::openclaw {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::AgentProcess;
using test_support::NodeControlPlane;

constexpr auto kAgentWait = 20s;
const std::string kPinnedImage = "registry.example/openclaw@sha256:" + std::string(64, 'c');

bool host_has_cgroups_v2() { return std::filesystem::exists("/sys/fs/cgroup/cgroup.controllers"); }

bool can_fake_cgroups_v2() {
  try {
    return async::run_blocking({.program = "unshare", .args = {"-m", "/bin/sh", "-c",
                                                               "mount -t tmpfs tmpfs /sys/fs/cgroup"}},
                               {})
        .status.success();
  } catch (const std::exception&) {
    return false;
  }
}

class AgentOpenClawTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!host_has_cgroups_v2() && !can_fake_cgroups_v2()) GTEST_SKIP() << "no cgroups v2 and no mount namespace";
    host_.set_mount("/dev/mapper/luks-root ext4\n");
  }

  std::unique_ptr<AgentProcess> start(const std::vector<std::string>& extra_args = {}) {
    std::vector<std::string> args = {
        "run",
        "--api-base-url", plane_.base_url(),
        "--session-file", (dir_ / "session.json").string(),
        "--heartbeat-interval-secs", "1",
        "--claim-long-poll-timeout-secs", "1",
        "--poll-interval-secs", "0",
        "--shutdown-grace-secs", "1",
        "--shutdown-cancel-grace-secs", "1",
        "--llama-cli-path", "/bin/true",
        "--llama-tokenize-path", "/bin/true",
        "--openclaw-runtime-host-enabled",
        "--openclaw-image", kPinnedImage,
        "--openclaw-runtime-root", host_.runtime_root().string(),
        "--openclaw-max-runtimes", "2",
    };
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    const std::vector<std::string> environment = {
        "HOME=" + dir_.path().string(), "PATH=" + host_.bin_dir().string() + ":/usr/bin:/bin", "NO_COLOR=1",
        "NO_PROXY=127.0.0.1", "ZARN_RUST_AUDIT_ENABLED=false", "ZARN_AGENT_GPU_TELEMETRY_ENABLED=false",
        "ZARN_NODE_ENROLLMENT_TOKEN=enroll-token",
        // Containers are started through the stand-in systemd-run, as under a user session.
        "ZARN_OPENCLAW_PODMAN_SYSTEMD_SCOPE=required"};
    if (host_has_cgroups_v2()) return std::make_unique<AgentProcess>(ZARN_AGENT_PATH, args, environment);
    std::vector<std::string> namespaced = {
        "-m", "/bin/sh", "-c",
        "mount -t tmpfs tmpfs /sys/fs/cgroup && : > /sys/fs/cgroup/cgroup.controllers && exec \"$0\" \"$@\"",
        ZARN_AGENT_PATH};
    namespaced.insert(namespaced.end(), args.begin(), args.end());
    return std::make_unique<AgentProcess>("/usr/bin/unshare", namespaced, environment);
  }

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
  EXPECT_EQ(registration["openclaw_runtime_inventory"], json::array());
  const json capability = last_heartbeat()["capabilities"]["openclaw_runtime"];
  EXPECT_EQ(capability["enabled"], true);
  EXPECT_EQ(capability["healthy"], true) << capability;
  EXPECT_FALSE(capability.contains("last_error"));
  EXPECT_EQ(capability["backend"], "podman_rootless");
  EXPECT_EQ(capability["network_profile"], "package_web");
  EXPECT_EQ(capability["image_digest"], kPinnedImage);
  EXPECT_EQ(capability["max_runtimes"], 2);
  EXPECT_EQ(capability["runtime_root"], host_.runtime_root().string());
  EXPECT_EQ(last_heartbeat()["openclaw_runtime_inventory"], json::array());
  // The preflight asked podman, and findmnt about the runtime root.
  EXPECT_EQ(host_.calls_of("podman").size(), 2u);
  EXPECT_EQ(host_.calls_of("findmnt").size(), 1u);

  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_for_exit(kAgentWait), 0) << agent->out() << agent->err();
}

TEST_F(AgentOpenClawTest, FailedPreflightIsReportedAndTheNodeStillServes) {
  host_.set_rootless_answer("false\n");
  auto agent = start();
  ASSERT_TRUE(agent->wait_for_output("agent ready for inference jobs", kAgentWait)) << agent->out() << agent->err();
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
