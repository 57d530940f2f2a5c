// The real zarn-agent managing its model cache for a control plane: a stage order in a
// heartbeat answer has the (stand-in) llama-cli download the model into the hub cache, the
// agent copies and verifies it and reports it staged; an evict order removes it again. Where the
// llama.cpp tools are configured, the download is the tiny test model: the agent hot-loads it
// on the real llama-server and serves a prompt job on it before the eviction, which stops that
// server.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "core/crypto/digest.hpp"
#include "tests/rust_audit/real_tools.hpp"
#include "tests/support/agent_process.hpp"
#include "tests/support/child_processes.hpp"
#include "tests/support/llama_reference.hpp"
#include "tests/support/node_control_plane.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::model_cache {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::NodeControlPlane;

constexpr auto kManagedWait = 20s;
// Debug builds of the llama.cpp tools on a loaded machine: generous, never asserted on.
constexpr auto kRealToolWait = 240s;
constexpr std::string_view kWeights = "stand-in gguf weights";

// The llama.cpp tools with the two the prompt-job step also runs, when all are there.
std::optional<rust_audit::testing::LlamaTools> managed_agent_tools() {
  auto tools = rust_audit::testing::llama_test_tools();
  for (const char* name : {"llama-tokenize", "llama-completion"}) {
    if (tools && ::access((tools->bin / name).c_str(), X_OK) != 0) return std::nullopt;
  }
  return tools;
}

class ManagedModelAgentTest : public ::testing::Test {
 protected:
  std::unique_ptr<test_support::AgentProcess> start() {
    std::vector<std::string> args = {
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
    };
    std::vector<std::string> environment = {
        "HOME=" + dir_.path().string(), "PATH=/usr/bin:/bin", "NO_COLOR=1", "NO_PROXY=127.0.0.1",
        "HUGGINGFACE_HUB_CACHE=" + hub_.string(), "ZARN_STAND_IN_WEIGHTS=" + std::string(kWeights),
        "ZARN_RUST_AUDIT_ENABLED=false", "ZARN_AGENT_GPU_TELEMETRY_ENABLED=false",
        "ZARN_NODE_ENROLLMENT_TOKEN=enroll-token"};
    if (tools_) {
      args.insert(args.end(), {"--llama-server-path", (tools_->bin / "llama-server").string(),
                               "--llama-tokenize-path", (tools_->bin / "llama-tokenize").string(),
                               "--llama-server-parallel", "1", "--threads", "2", "--context-size", "2048"});
      environment.push_back("ZARN_STAND_IN_WEIGHTS_FILE=" + tools_->model.string());
      environment.push_back("ZARN_LOG=debug");  // the hot-load's line
    } else {
      args.insert(args.end(), {"--llama-tokenize-path", "/bin/true"});
    }
    return std::make_unique<test_support::AgentProcess>(ZARN_AGENT_PATH, args, environment);
  }

  // What the stand-in download writes: the tiny test model where the tools are configured.
  std::string weights() const {
    return tools_ ? test_support::read_file(tools_->model) : std::string(kWeights);
  }

  // Once the staged model is hot-loaded, a greedy prompt job on it completes with the text
  // llama-completion writes.
  void expect_prompt_job_served(test_support::AgentProcess& agent) {
    ASSERT_TRUE(agent.wait_for_output("resident llama.cpp server hot-loaded staged model model=tiny-q4", kRealToolWait))
        << agent.out();
    models::NodeJob job = NodeControlPlane::job(Uuid::random_v4(), "tiny-q4");
    job.prompt = "Say hello.";
    job.parameters = {.temperature = 0, .max_tokens = 8};
    plane_.queue_job(job);
    const std::string path = NodeControlPlane::job_report_path(job.request_id, "complete");
    ASSERT_TRUE(plane_.wait_for(path, 1, kRealToolWait)) << agent.out() << agent.err();
    const json complete = json::parse(plane_.requests_to(path).front().body);
    const std::string output = complete["output"];
    EXPECT_FALSE(output.empty()) << complete.dump();
    EXPECT_EQ(output, test_support::greedy_llama_completion(tools_->bin, tools_->model, job.prompt, 8));
    // Both counted by the model's tokenizer, the output on the text as reported.
    const auto tokens = [&](const std::string& text) {
      return test_support::llama_token_count(tools_->bin, tools_->model, text);
    };
    EXPECT_EQ(complete["tokens_in"], tokens(job.prompt)) << complete.dump();
    EXPECT_EQ(complete["tokens_out"], tokens(output)) << complete.dump();
    // The job holds the model in use only while it runs.
    EXPECT_FALSE(wait_for_inventory("tiny-q4", "staged").is_null()) << agent.out();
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

  // The updates for `action` once a heartbeat carried its final one (a staging reports the
  // model staged before its hot-load, and completes only after it), or when none came in time.
  std::vector<std::string> finished_updates_for(const Uuid& action) const {
    const std::string path = NodeControlPlane::node_path("heartbeat");
    const auto deadline = std::chrono::steady_clock::now() + kRealToolWait;
    for (;;) {
      const std::size_t seen = plane_.requests_to(path).size();
      std::vector<std::string> lines = updates_for(action);
      const bool finished = !lines.empty() && (lines.back().starts_with("completed:") ||
                                               lines.back().starts_with("failed:") ||
                                               lines.back().starts_with("canceled:"));
      if (finished || std::chrono::steady_clock::now() >= deadline) return lines;
      plane_.wait_for(path, seen + 1, 2s);
    }
  }

  const std::optional<rust_audit::testing::LlamaTools> tools_ = managed_agent_tools();
  test_support::TempDir dir_;
  const std::filesystem::path cache_ = dir_ / "models";
  const std::filesystem::path hub_ = dir_ / "hub";
  NodeControlPlane plane_{1s};
};

TEST_F(ManagedModelAgentTest, AStageOrderIsDownloadedVerifiedReportedServedAndEvictedAgain) {
  auto agent = start();
  const std::string weights = this->weights();
  const models::NodeModelAction stage{
      .action_id = Uuid::random_v4(),
      .model = "tiny-q4",
      .kind = models::NodeModelActionKind::StageForDemand,
      .artifact = models::ManagedModelArtifact{models::HuggingFaceGguf{
          .repo = "org/tiny-GGUF:Q4_K_M", .filename = "model-Q4_K_M.gguf", .sha256 = crypto::sha256_hex(weights)}}};
  plane_.model_actions_in_heartbeats({stage});

  const json staged = wait_for_inventory("tiny-q4", "staged");
  ASSERT_FALSE(staged.is_null()) << agent->out() << agent->err();
  const std::filesystem::path copy = cache_ / "tiny-q4" / "model-Q4_K_M.gguf";
  EXPECT_TRUE(test_support::read_file(copy) == weights);
  EXPECT_FALSE(std::filesystem::is_symlink(copy));
  for (const json& entry : staged["model_inventory"]) {
    if (entry["model"] != "tiny-q4") continue;
    EXPECT_EQ(entry["cached_bytes"], weights.size());
    EXPECT_EQ(entry["readiness"]["probe_kind"], "stage_artifact_warmup");
  }
  EXPECT_EQ(finished_updates_for(stage.action_id),
            (std::vector<std::string>{"acknowledged: accepted model action", "running: running model action",
                                      "completed: staged model artifact"}));

  if (tools_) {
    expect_prompt_job_served(*agent);
    EXPECT_FALSE(test_support::child_processes_named(agent->pid(), "llama-server").empty());
  }

  // The stage order is still offered: a finished id is not run again. The evict order is.
  const models::NodeModelAction evict{
      .action_id = Uuid::random_v4(), .model = "tiny-q4", .kind = models::NodeModelActionKind::Evict};
  plane_.model_actions_in_heartbeats({stage, evict});
  ASSERT_FALSE(wait_for_inventory("tiny-q4", "missing").is_null()) << agent->out();
  EXPECT_FALSE(std::filesystem::exists(copy));
  EXPECT_EQ(finished_updates_for(evict.action_id),
            (std::vector<std::string>{"acknowledged: accepted model action", "running: running model action",
                                      "completed: evicted staged model"}));
  // No server is left holding the evicted model's file (and its disk blocks) open.
  EXPECT_TRUE(test_support::child_processes_named(agent->pid(), "llama-server").empty());
  EXPECT_EQ(updates_for(stage.action_id).size(), 3u);

  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_for_exit(kManagedWait), 0) << agent->err();
}

}  // namespace
}  // namespace zarn::model_cache
