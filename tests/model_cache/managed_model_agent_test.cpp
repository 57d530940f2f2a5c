// The real zarn-agent managing its model cache for a control plane: a stage order in a
// heartbeat answer has the (stand-in) llama-cli download the model into the hub cache, the
// agent copies and verifies it and reports it staged; an evict order removes it again.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <string>
#include <vector>

#include "core/crypto/digest.hpp"
#include "tests/support/agent_process.hpp"
#include "tests/support/node_control_plane.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::model_cache {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::NodeControlPlane;

constexpr auto kManagedWait = 20s;
constexpr std::string_view kWeights = "stand-in gguf weights";

class ManagedModelAgentTest : public ::testing::Test {
 protected:
  std::unique_ptr<test_support::AgentProcess> start() {
    const std::vector<std::string> args = {
        "run",
        "--api-base-url", plane_.base_url(),
        "--session-file", (dir_ / "session.json").string(),
        "--model-cache-root", cache_.string(),
        "--heartbeat-interval-secs", "1",
        "--claim-long-poll-timeout-secs", "1",
        "--poll-interval-secs", "0",
        "--shutdown-grace-secs", "1",
        "--shutdown-cancel-grace-secs", "1",
        "--llama-cli-path", ZARN_FIXTURES_DIR "/hub_download/llama-cli",
        "--llama-tokenize-path", "/bin/true",
    };
    const std::vector<std::string> environment = {
        "HOME=" + dir_.path().string(), "PATH=/usr/bin:/bin", "NO_COLOR=1", "NO_PROXY=127.0.0.1",
        "HUGGINGFACE_HUB_CACHE=" + hub_.string(), "ZARN_STAND_IN_WEIGHTS=" + std::string(kWeights),
        "ZARN_RUST_AUDIT_ENABLED=false", "ZARN_AGENT_GPU_TELEMETRY_ENABLED=false",
        "ZARN_NODE_ENROLLMENT_TOKEN=enroll-token"};
    return std::make_unique<test_support::AgentProcess>(ZARN_AGENT_PATH, args, environment);
  }

  // The first heartbeat, from now on, that reports `model` in `state`; null when none came in time.
  json wait_for_inventory(const std::string& model, const std::string& state) {
    const std::string path = NodeControlPlane::node_path("heartbeat");
    const auto deadline = std::chrono::steady_clock::now() + kManagedWait;
    for (std::size_t seen = plane_.requests_to(path).size(); std::chrono::steady_clock::now() < deadline;) {
      if (!plane_.wait_for(path, seen + 1, 2s)) continue;
      const auto beats = plane_.requests_to(path);
      for (; seen < beats.size(); ++seen) {
        const json beat = json::parse(beats[seen].body);
        for (const json& entry : beat.value("model_inventory", json::array())) {
          if (entry["model"] == model && entry["state"] == state) return beat;
        }
      }
    }
    return nullptr;
  }

  // Every model-action update the heartbeats carried for `action`, "state: message", in order.
  std::vector<std::string> updates_for(const Uuid& action) const {
    std::vector<std::string> lines;
    for (const auto& request : plane_.requests_to(NodeControlPlane::node_path("heartbeat"))) {
      for (const json& update : json::parse(request.body).value("model_action_updates", json::array())) {
        if (update["action_id"] != action.to_string()) continue;
        lines.push_back(update["state"].get<std::string>() + ": " + update.value("message", ""));
      }
    }
    return lines;
  }

  test_support::TempDir dir_;
  const std::filesystem::path cache_ = dir_ / "models";
  const std::filesystem::path hub_ = dir_ / "hub";
  NodeControlPlane plane_{1s};
};

TEST_F(ManagedModelAgentTest, AStageOrderIsDownloadedVerifiedReportedAndEvictedAgain) {
  auto agent = start();
  const models::NodeModelAction stage{
      .action_id = Uuid::random_v4(),
      .model = "tiny-q4",
      .kind = models::NodeModelActionKind::StageForDemand,
      .artifact = models::ManagedModelArtifact{models::HuggingFaceGguf{
          .repo = "org/tiny-GGUF:Q4_K_M", .filename = "model-Q4_K_M.gguf", .sha256 = crypto::sha256_hex(kWeights)}}};
  plane_.model_actions_in_heartbeats({stage});

  const json staged = wait_for_inventory("tiny-q4", "staged");
  ASSERT_FALSE(staged.is_null()) << agent->out() << agent->err();
  const std::filesystem::path copy = cache_ / "tiny-q4" / "model-Q4_K_M.gguf";
  EXPECT_EQ(test_support::read_file(copy), kWeights);
  EXPECT_FALSE(std::filesystem::is_symlink(copy));
  for (const json& entry : staged["model_inventory"]) {
    if (entry["model"] != "tiny-q4") continue;
    EXPECT_EQ(entry["cached_bytes"], kWeights.size());
    EXPECT_EQ(entry["readiness"]["probe_kind"], "stage_artifact_warmup");
  }
  EXPECT_EQ(updates_for(stage.action_id), (std::vector<std::string>{"acknowledged: accepted model action",
                                                                   "running: running model action",
                                                                   "completed: staged model artifact"}));

  // The stage order is still offered: a finished id is not run again. The evict order is.
  const models::NodeModelAction evict{
      .action_id = Uuid::random_v4(), .model = "tiny-q4", .kind = models::NodeModelActionKind::Evict};
  plane_.model_actions_in_heartbeats({stage, evict});
  ASSERT_FALSE(wait_for_inventory("tiny-q4", "missing").is_null()) << agent->out();
  EXPECT_FALSE(std::filesystem::exists(copy));
  EXPECT_EQ(updates_for(evict.action_id), (std::vector<std::string>{"acknowledged: accepted model action",
                                                                   "running: running model action",
                                                                   "completed: evicted staged model"}));
  EXPECT_EQ(updates_for(stage.action_id).size(), 3u);

  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_for_exit(kManagedWait), 0) << agent->err();
}

}  // namespace
}  // namespace zarn::model_cache
