// The real zarn-agent managing its model cache for a control plane: a stage order in a
// heartbeat answer has the (stand-in) llama-cli download the model into the hub cache, the
// agent copies and verifies it and reports it staged; an evict order removes it again. Where the
// llama.cpp tools are configured, the download is the tiny test model: the agent hot-loads it
// on the real llama-server and serves a prompt job on it before the eviction, which stops that
// server.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto/digest.hpp"
#include "tests/rust_audit/real_tools.hpp"
#include "tests/support/agent_process.hpp"
#include "tests/support/child_processes.hpp"
#include "tests/support/llama_reference.hpp"
#include "tests/support/llama_stand_in.hpp"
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

// The llama.cpp tools an agent of these tests runs beside the stand-in download, and what it
// needs to find them.
struct AgentTools {
  std::vector<std::string> args;
  std::vector<std::string> environment;
};

class ManagedModelAgentTest : public ::testing::Test {
 protected:
  std::unique_ptr<test_support::AgentProcess> start(const AgentTools& tools) {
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
    args.insert(args.end(), tools.args.begin(), tools.args.end());
    std::vector<std::string> environment = {
        "HOME=" + dir_.path().string(), "PATH=/usr/bin:/bin", "NO_COLOR=1", "NO_PROXY=127.0.0.1",
        "HUGGINGFACE_HUB_CACHE=" + hub_.string(), "ZARN_STAND_IN_WEIGHTS=" + std::string(kWeights),
        "ZARN_RUST_AUDIT_ENABLED=false", "ZARN_AGENT_GPU_TELEMETRY_ENABLED=false",
        "ZARN_NODE_ENROLLMENT_TOKEN=enroll-token"};
    environment.insert(environment.end(), tools.environment.begin(), tools.environment.end());
    return std::make_unique<test_support::AgentProcess>(ZARN_AGENT_PATH, args, environment);
  }

  // The real llama.cpp tools, whose download is the tiny test model, where they are configured;
  // else no llama-server and a llama-tokenize that works.
  AgentTools real_tools() const {
    if (!tools_) return {.args = {"--llama-tokenize-path", "/bin/true"}};
    return {.args = {"--llama-server-path", (tools_->bin / "llama-server").string(), "--llama-tokenize-path",
                     (tools_->bin / "llama-tokenize").string(), "--llama-server-parallel", "1", "--threads", "2",
                     "--context-size", "2048"},
            .environment = {"ZARN_STAND_IN_WEIGHTS_FILE=" + tools_->model.string(),
                            "ZARN_LOG=debug"}};  // the hot-load's line
  }

  // The stand-in `llama_server` as the resident server, with `more` arguments; the download
  // writes what the test last wrote to `stand_in_weights_`. A prompt job's context is smaller
  // than the hot-load's, so a job starts a server of its own.
  AgentTools stand_in_tools(const test_support::LlamaStandIn& llama_server, std::vector<std::string> more = {}) const {
    AgentTools tools{.args = {"--llama-server-path", llama_server.program(), "--llama-tokenize-path", "/bin/true",
                              "--llama-server-parallel", "1", "--context-size", "8192"},
                     .environment = {"ZARN_STAND_IN_WEIGHTS_FILE=" + stand_in_weights_.string()}};
    tools.args.insert(tools.args.end(), more.begin(), more.end());
    return tools;
  }

  // An order to stage `model` from the stand-in download, pinned to `weights`.
  static models::NodeModelAction stage_order(const std::string& model, const std::string& weights,
                                             std::optional<std::uint64_t> expected_size = std::nullopt) {
    return {.action_id = Uuid::random_v4(),
            .model = model,
            .kind = models::NodeModelActionKind::StageForDemand,
            .expected_size_bytes = expected_size,
            .artifact = models::ManagedModelArtifact{models::HuggingFaceGguf{
                .repo = "org/" + model + "-GGUF", .filename = "model-Q4_K_M.gguf", .sha256 = crypto::sha256_hex(weights)}}};
  }

  // The model's `action` offered until it finished; its updates, "state: message", in order.
  std::vector<std::string> run_action(const models::NodeModelAction& action) {
    plane_.model_actions_in_heartbeats({action});
    return finished_updates_for(action.action_id);
  }

  // A prompt job on `model` that counts no tokens itself.
  static models::NodeJob prompt_job(const std::string& model) {
    models::NodeJob job = NodeControlPlane::job(Uuid::random_v4(), model);
    job.prompt_tokens_in = 3;
    return job;
  }

  // The body of the job's `complete` report, or, when it failed, of its `fail` report with
  // "failed" set; null when neither came in time.
  json job_ending(const models::NodeJob& job) const {
    const auto deadline = std::chrono::steady_clock::now() + kManagedWait;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const char* operation : {"complete", "fail"}) {
        const auto reports = plane_.requests_to(NodeControlPlane::job_report_path(job.request_id, operation));
        if (reports.empty()) continue;
        json body = json::parse(reports.front().body);
        if (std::string_view(operation) == "fail") body["failed"] = true;
        return body;
      }
      std::this_thread::sleep_for(50ms);
    }
    return nullptr;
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
  const std::filesystem::path stand_in_weights_ = dir_ / "download";
  NodeControlPlane plane_{1s};
};

TEST_F(ManagedModelAgentTest, AStageOrderIsDownloadedVerifiedReportedServedAndEvictedAgain) {
  auto agent = start(real_tools());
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

// A job's server is still starting (its health held) when an evict order removes the model:
// that server must never serve, nor live on holding the removed file; once the model is staged
// again with new weights under the same name, the next job is served by a new server.
TEST_F(ManagedModelAgentTest, AServerStartingWhenItsModelIsEvictedNeverJoinsThePool) {
  const test_support::LlamaStandIn llama_server("llama-server", "model-echo");
  test_support::write_file(stand_in_weights_, "weights v1");
  auto agent = start(stand_in_tools(llama_server));
  const std::vector<std::string> staged{"acknowledged: accepted model action", "running: running model action",
                                        "completed: staged model artifact"};
  ASSERT_EQ(run_action(stage_order("m", "weights v1")), staged) << agent->out() << agent->err();
  ASSERT_TRUE(llama_server.wait_for_starts(1, kManagedWait)) << "the hot-load's server";

  test_support::write_file(llama_server.dir() / "hold-health", "");
  const models::NodeJob first = prompt_job("m");
  plane_.queue_job(first);
  ASSERT_TRUE(llama_server.wait_for_starts(2, kManagedWait)) << agent->out();
  const models::NodeModelAction evict{
      .action_id = Uuid::random_v4(), .model = "m", .kind = models::NodeModelActionKind::Evict};
  EXPECT_EQ(run_action(evict).back(), "completed: evicted staged model") << agent->out();
  std::filesystem::remove(llama_server.dir() / "hold-health");

  const json ending = job_ending(first);
  ASSERT_FALSE(ending.is_null()) << agent->out() << agent->err();
  EXPECT_NE(ending.value("output", ""), "weights v1") << "served from the evicted file";
  const std::filesystem::path copy = cache_ / "m" / "model-Q4_K_M.gguf";
  EXPECT_EQ(test_support::children_holding(agent->pid(), copy, 5s), std::vector<pid_t>{}) << agent->out();

  test_support::write_file(stand_in_weights_, "weights v2");
  ASSERT_EQ(run_action(stage_order("m", "weights v2")), staged) << agent->out() << agent->err();
  const models::NodeJob second = prompt_job("m");
  plane_.queue_job(second);
  const json served = job_ending(second);
  ASSERT_FALSE(served.is_null()) << agent->out() << agent->err();
  EXPECT_EQ(served.value("output", ""), "weights v2") << served.dump();

  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_for_exit(kManagedWait), 0) << agent->err();
}

// With the job's `prepare` answer held, a staging of another model needs the room the job's
// model takes (budget 10000 bytes, two models of 8192): the job's model is in use from the
// moment the job resolved it, so the staging fails for want of room and the job completes.
TEST_F(ManagedModelAgentTest, AJobBeingPreparedKeepsItsModelFromEvictionToMakeRoom) {
  const test_support::LlamaStandIn llama_server("llama-server", "model-echo");
  const std::string weights(8192, 'w');
  test_support::write_file(stand_in_weights_, weights);
  auto agent = start(stand_in_tools(llama_server, {"--model-cache-max-bytes", "10000"}));
  ASSERT_EQ(run_action(stage_order("m", weights)).back(), "completed: staged model artifact")
      << agent->out() << agent->err();

  plane_.hold_prepare(4s);
  const models::NodeJob job = prompt_job("m");
  plane_.queue_job(job);
  ASSERT_TRUE(plane_.wait_for(NodeControlPlane::job_report_path(job.request_id, "prepare"), 1, kManagedWait));
  EXPECT_EQ(run_action(stage_order("other", weights, weights.size())).back(), "failed: model action failed")
      << agent->out();

  const json ending = job_ending(job);
  ASSERT_FALSE(ending.is_null()) << agent->out() << agent->err();
  EXPECT_FALSE(ending.contains("failed")) << ending.dump();
  EXPECT_TRUE(ending.value("output", "") == weights) << "served something else than the model's weights";
  EXPECT_TRUE(std::filesystem::exists(cache_ / "m" / "model-Q4_K_M.gguf"));
  EXPECT_FALSE(wait_for_inventory("m", "staged").is_null()) << agent->out();

  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_for_exit(kManagedWait), 0) << agent->err();
}

// What a staging or a removal cut short left behind goes at the next start: only the manager's
// own copies (files and folders, never links, in the folders it makes for model ids) and only
// while it is on. The staged model beside them, an operator's own folder, and everything while
// the control plane manages no model, stay.
TEST_F(ManagedModelAgentTest, AtStartOnlyTheManagersLeftoverPartialCopiesAreRemoved) {
  const std::vector<std::string> everything = {
      "My Models", "My Models/notes.partial", "m", "m/abc123.removing.partial", "m/abc123.removing.partial/weights",
      "m/abc123.removing.partial/weights/model.safetensors", "m/elsewhere.partial", "m/model-Q4_K_M.gguf",
      "m/model-Q8_0.partial", "q", "q/abc123.partial", "q/abc123.partial/config.json"};
  const auto configured = dir_ / "mine" / "mine-Q4_0.gguf";
  test_support::write_file(configured, "GGUF stand-in");
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> left;
  } cases[] = {
      {"managed models on", {}, {"My Models", "My Models/notes.partial", "m", "m/elsewhere.partial", "m/model-Q4_K_M.gguf", "q"}},
      {"managed models off", {"--model-sources", configured.string()}, everything},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(cache_);
    test_support::write_file(cache_ / "m" / "model-Q4_K_M.gguf", "weights");
    test_support::write_file(cache_ / "m" / "model-Q8_0.partial", "half a copy");
    test_support::write_file(cache_ / "m" / "abc123.removing.partial" / "weights" / "model.safetensors", "half removed");
    test_support::write_file(cache_ / "q" / "abc123.partial" / "config.json", "{}");
    test_support::write_file(cache_ / "My Models" / "notes.partial", "the operator's");
    std::filesystem::create_symlink(configured, cache_ / "m" / "elsewhere.partial");

    AgentTools tools{.args = {"--llama-tokenize-path", "/bin/true"}};
    tools.args.insert(tools.args.end(), c.args.begin(), c.args.end());
    auto agent = start(tools);
    ASSERT_TRUE(agent->wait_for_output("agent ready for inference jobs", kManagedWait)) << c.name << agent->out();
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(cache_)) {
      left.push_back(entry.path().lexically_relative(cache_).string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left) << c.name;
    EXPECT_TRUE(std::filesystem::exists(configured)) << c.name;
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait_for_exit(kManagedWait), 0) << c.name << agent->err();
  }
}

// A new revision under the same file name replaces the copy in place. When the folder's entry
// cannot be flushed to storage after the rename, the staging reports that, and the new copy,
// checked and in place, stays: neither the old copy nor none.
TEST_F(ManagedModelAgentTest, ACopyInPlaceWhoseFolderCannotBeFlushedStays) {
  const std::filesystem::path copy = cache_ / "m" / "model-Q4_K_M.gguf";
  test_support::write_file(copy, "an older revision");
  auto agent = start({.args = {"--llama-tokenize-path", "/bin/true"},
                      .environment = {"LD_PRELOAD=" ZARN_SLOW_DISK_SHIM, "ASAN_OPTIONS=verify_asan_link_order=0",
                                      "ZARN_TEST_FAILING_OPEN=" + (cache_ / "m").string()}});
  const models::NodeModelAction stage = stage_order("m", std::string(kWeights));
  EXPECT_EQ(run_action(stage).back(), "failed: model action failed") << agent->out() << agent->err();
  std::string failure;
  for (const auto& request : plane_.requests_to(NodeControlPlane::node_path("heartbeat"))) {
    for (const json& update : json::parse(request.body).value("model_action_updates", json::array())) {
      if (update["action_id"] == stage.action_id.to_string() && update.contains("failure")) failure = update["failure"];
    }
  }
  EXPECT_TRUE(failure.starts_with("failed to finalize staged model at " + copy.string())) << failure;
  ASSERT_TRUE(std::filesystem::exists(copy)) << "the checked copy was removed";
  EXPECT_EQ(test_support::read_file(copy), kWeights);
  EXPECT_FALSE(std::filesystem::exists(cache_ / "m" / "model-Q4_K_M.partial"));

  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_for_exit(kManagedWait), 0) << agent->err();
}

}  // namespace
}  // namespace zarn::model_cache
