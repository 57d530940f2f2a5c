// The real zarn-agent while a disk it looks at stops answering (a preloaded shim, as on a hung
// network or FUSE mount): every statvfs of the mount that holds its model cache and audit work
// root, or every stat of its llama.cpp tools, hangs for 8 s. Heartbeats, claims, job reports and
// the stop signal must not wait for it.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/types/uuid.hpp"
#include "src/config/host_resources.hpp"
#include "tests/support/agent_process.hpp"
#include "tests/support/node_control_plane.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::supervisor {
namespace {

using namespace std::chrono_literals;
using test_support::AgentProcess;
using test_support::NodeControlPlane;

// A node with 1 s heartbeats and 1 s shutdown graces, the slow-disk shim preloaded with
// `shim_settings`, `more_args` after the common ones. The shim comes first among the agent's
// libraries, which an AddressSanitizer build accepts only when told not to insist on coming
// first itself (other builds ignore the setting). The audit stays on (the default): its work
// root's disk is measured for every heartbeat too.
std::unique_ptr<AgentProcess> start_agent(const NodeControlPlane& plane, const test_support::TempDir& dir,
                                          const std::vector<std::string>& more_args,
                                          const std::vector<std::string>& shim_settings) {
  std::vector<std::string> args = {
      "run",
      "--api-base-url", plane.base_url(),
      "--session-file", (dir / "session.json").string(),
      "--node-name", "slow disk node",
      "--heartbeat-interval-secs", "1",
      "--shutdown-grace-secs", "1",
      "--shutdown-cancel-grace-secs", "1",
  };
  args.insert(args.end(), more_args.begin(), more_args.end());
  std::vector<std::string> environment = {
      "HOME=" + dir.path().string(), "PATH=/usr/bin:/bin", "NO_COLOR=1", "NO_PROXY=127.0.0.1",
      "ZARN_AGENT_GPU_TELEMETRY_ENABLED=false", "ZARN_NODE_ENROLLMENT_TOKEN=enroll-token",
      "LD_PRELOAD=" + std::string(ZARN_SLOW_DISK_SHIM), "ASAN_OPTIONS=verify_asan_link_order=0"};
  environment.insert(environment.end(), shim_settings.begin(), shim_settings.end());
  auto agent = std::make_unique<AgentProcess>(ZARN_AGENT_PATH, args, environment);
  EXPECT_TRUE(agent->wait_for_output("agent ready for inference jobs", 30s)) << agent->out() << agent->err();
  return agent;
}

// SIGINT is logged within 1 s.
void expect_prompt_stop_signal(AgentProcess& agent) {
  const auto interrupted_at = std::chrono::steady_clock::now();
  agent.signal(SIGINT);
  const auto logged_at = agent.wait_for_output("shutdown signal received", 20s);
  ASSERT_TRUE(logged_at.has_value()) << agent.out();
  EXPECT_LT(*logged_at - interrupted_at, 1s) << agent.out();
}

TEST(SlowDiskTest, AHungStatvfsHoldsNeitherAJobNorTheStopSignal) {
  test_support::TempDir dir;
  NodeControlPlane plane;
  const auto mount = config::mount_point_holding(dir.path());
  ASSERT_TRUE(mount.has_value());
  const auto model = dir / "models" / "tiny-coder-Q4_0.gguf";
  test_support::write_file(model, "GGUF stand-in: the node reads no model before a job needs it");

  const auto agent = start_agent(plane, dir,
                                 {"--claim-long-poll-timeout-secs", "1", "--poll-interval-secs", "0",
                                  "--llama-cli-path", "/bin/true", "--llama-tokenize-path", "/bin/true",
                                  "--model-sources", model.string()},
                                 {"ZARN_TEST_SLOW_STATVFS_PATH=" + mount->string(), "ZARN_TEST_SLOW_STATVFS_SECS=8"});
  ASSERT_FALSE(HasFailure());
  // Heartbeats go on meanwhile, each leaving a measure hanging or finding one still hanging.
  const std::string heartbeat = NodeControlPlane::node_path("heartbeat");
  ASSERT_TRUE(plane.wait_for(heartbeat, plane.requests_to(heartbeat).size() + 2, 10s)) << agent->out();

  const Uuid request_id = Uuid::random_v4();
  const auto queued_at = std::chrono::steady_clock::now();
  plane.queue_job(NodeControlPlane::job(request_id, "tiny-coder-q4_0"));
  const std::string prepare = NodeControlPlane::job_report_path(request_id, "prepare");
  ASSERT_TRUE(plane.wait_for(prepare, 1, 20s)) << agent->out();
  EXPECT_LT(plane.requests_to(prepare).front().received_at - queued_at, 2s);
  expect_prompt_stop_signal(*agent);
  EXPECT_EQ(agent->wait_for_exit(30s), 0) << agent->out() << agent->err();
}

// Without a configured GGUF source every heartbeat reports whether the llama.cpp tools work, by
// their files' stamps; the stat calls hang once the agent is ready.
TEST(SlowDiskTest, AHungStatOfTheLlamaToolsHoldsNeitherHeartbeatsNorTheStopSignal) {
  test_support::TempDir dir;
  NodeControlPlane plane;
  const auto tools = dir / "tools";
  std::filesystem::create_directories(tools);
  for (const char* tool : {"llama-cli", "llama-tokenize"}) std::filesystem::copy_file("/bin/true", tools / tool);
  const auto hang_switch = dir / "stat-hangs-now";

  const auto agent = start_agent(
      plane, dir,
      {"--llama-cli-path", (tools / "llama-cli").string(), "--llama-tokenize-path", (tools / "llama-tokenize").string()},
      {"ZARN_TEST_SLOW_STAT_PREFIX=" + tools.string(), "ZARN_TEST_SLOW_STAT_SWITCH=" + hang_switch.string(),
       "ZARN_TEST_SLOW_STAT_SECS=8"});
  ASSERT_FALSE(HasFailure());

  test_support::write_file(hang_switch, "");
  const std::string heartbeat = NodeControlPlane::node_path("heartbeat");
  const std::size_t before = plane.requests_to(heartbeat).size();
  // Eight seconds cover a refresh of the kept stamps, which hangs; the beats go on beside it.
  EXPECT_TRUE(plane.wait_for(heartbeat, before + 6, 8s)) << "heartbeats sent: " << plane.requests_to(heartbeat).size() - before;
  expect_prompt_stop_signal(*agent);
  std::filesystem::remove(hang_switch);
  EXPECT_EQ(agent->wait_for_exit(30s), 0) << agent->out() << agent->err();
}

}  // namespace
}  // namespace zarn::supervisor
