#pragma once
// The real zarn-agent serving jobs on the real llama.cpp tools and the tiny test model, the
// model given as a local model source and the resident server on, against the fake control
// plane: starting and stopping the agent, reading its reports on a job, and what the llama.cpp
// tools themselves answer for comparison. Tests skip where the tools were not configured.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/wire/codec.hpp"
#include "tests/support/agent_process.hpp"
#include "tests/support/child_processes.hpp"
#include "tests/support/node_control_plane.hpp"
#include "tests/support/llama_reference.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::jobs::llama_rig {

using test_support::proc_file_text;

// The pids of the llama-server processes that `parent` started and that have not ended.
inline std::vector<pid_t> llama_server_children(pid_t parent) {
  return test_support::child_processes_named(parent, "llama-server");
}

struct LlamaJobTools {
  std::filesystem::path bin;
  std::filesystem::path model;
  std::filesystem::path tool(const char* name) const { return bin / name; }
};

inline std::optional<LlamaJobTools> llama_job_tools() {
  const LlamaJobTools tools{ZARN_LLAMA_BIN_DIR, ZARN_TEST_MODEL};
  if (tools.bin.empty() || tools.model.empty() || !std::filesystem::is_regular_file(tools.model)) return std::nullopt;
  for (const char* name : {"llama-server", "llama-cli", "llama-completion", "llama-tokenize", "llama-embedding"}) {
    if (::access(tools.tool(name).c_str(), X_OK) != 0) return std::nullopt;
  }
  return tools;
}

class LlamaJobProcessTest : public ::testing::Test {
 protected:
  using json = nlohmann::json;
  using AgentProcess = test_support::AgentProcess;
  using NodeControlPlane = test_support::NodeControlPlane;

  // Debug builds of the tools on a loaded machine: waits are generous, never asserted on.
  static constexpr std::chrono::seconds kStartWait{60};
  static constexpr std::chrono::seconds kJobWait{240};
  static constexpr std::string_view kLlamaModelId = "tiny-test-q4_0";

  static models::NodeJob llama_job(const std::string& prompt, std::uint32_t max_tokens, const char* execution = nullptr) {
    models::NodeJob job = NodeControlPlane::job(Uuid::random_v4(), std::string(kLlamaModelId));
    job.prompt = prompt;
    job.parameters = {.temperature = 0, .max_tokens = max_tokens};
    if (execution != nullptr) job.execution = wire::from_json<models::InferenceExecutionRequest>(execution);
    return job;
  }

  void SetUp() override {
    const auto found = llama_job_tools();
    if (!found) GTEST_SKIP() << "the llama.cpp tools and the tiny test model are not configured";
    tools_ = *found;
    // The model id comes from the file name, the file is the tiny test model.
    model_ = dir_ / "models" / "tiny-test-Q4_0.gguf";
    std::filesystem::create_directories(model_.parent_path());
    std::filesystem::create_symlink(tools_.model, model_);
  }

  std::unique_ptr<AgentProcess> start() {
    std::vector<std::string> args = {
        "run",
        "--api-base-url", plane_.base_url(),
        "--session-file", (dir_ / "session.json").string(),
        "--status-file", status_file().string(),
        "--heartbeat-interval-secs", "1",
        "--claim-long-poll-timeout-secs", "1",
        "--poll-interval-secs", "0",
        "--shutdown-grace-secs", std::to_string(shutdown_grace_secs_),
        "--shutdown-cancel-grace-secs", "5",
        "--progress-update-min-interval-ms", progress_update_min_interval_ms_,
        "--llama-server-path", tools_.tool("llama-server").string(),
        "--llama-cli-path", tools_.tool("llama-cli").string(),
        "--llama-tokenize-path", tools_.tool("llama-tokenize").string(),
        "--llama-server-parallel", "1",
        "--threads", "2",
        "--context-size", "2048",
        "--model-sources", model_.string(),
    };
    args.insert(args.end(), extra_args_.begin(), extra_args_.end());
    const std::vector<std::string> environment = {
        "HOME=" + dir_.path().string(), "PATH=/usr/bin:/bin", "NO_COLOR=1", "NO_PROXY=127.0.0.1",
        "ZARN_RUST_AUDIT_ENABLED=false", "ZARN_AGENT_GPU_TELEMETRY_ENABLED=false",
        "ZARN_NODE_ENROLLMENT_TOKEN=llama-job-test-token",
        "ZARN_LLAMA_EMBEDDING_PATH=" + tools_.tool("llama-embedding").string(),
        // A debug build on a loaded machine: the prefill must not be given up for its slowness.
        "ZARN_PREFILL_WARMUP_BUDGET_MS=300000"};
    auto agent = std::make_unique<AgentProcess>(ZARN_AGENT_PATH, args, environment);
    // The resident llama-server is on by default.
    if (agent->wait_for_output("agent ready for inference jobs", kStartWait)) return agent;
    ADD_FAILURE() << agent->out() << agent->err();
    return nullptr;
  }

  void stop(AgentProcess& agent) {
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_for_exit(kStartWait), 0) << agent.out() << agent.err();
  }

  std::filesystem::path status_file() const { return dir_ / "state" / "status.json"; }

  // The one body of a report on the job, after waiting for it.
  json report(const AgentProcess& agent, const models::NodeJob& job, std::string_view operation) const {
    const std::string path = NodeControlPlane::job_report_path(job.request_id, operation);
    EXPECT_TRUE(plane_.wait_for(path, 1, kJobWait)) << operation << "\n" << agent.out() << agent.err();
    const auto requests = plane_.requests_to(path);
    EXPECT_EQ(requests.size(), 1u) << operation;
    return requests.empty() ? json() : json::parse(requests.front().body);
  }

  // Waits until the job's generation streams: a progress report with some output.
  bool streaming(const models::NodeJob& job) const {
    const std::string path = NodeControlPlane::job_report_path(job.request_id, "progress");
    for (std::size_t count = 1; plane_.wait_for(path, count, kJobWait); ++count) {
      if (json::parse(plane_.requests_to(path).back().body)["output_bytes"].get<std::uint64_t>() > 0) return true;
    }
    return false;
  }

  std::vector<json> progress_reports(const models::NodeJob& job) const {
    std::vector<json> bodies;
    for (const auto& request : plane_.requests_to(NodeControlPlane::job_report_path(job.request_id, "progress"))) {
      bodies.push_back(json::parse(request.body));
    }
    return bodies;
  }

  // What llama-completion writes for the prompt with greedy sampling, the prompt not echoed,
  // without the line feeds it ends its output with (the agent reports cleaned text).
  std::string direct_completion(const std::string& prompt, std::uint32_t max_tokens) const {
    return test_support::greedy_llama_completion(tools_.bin, tools_.model, prompt, max_tokens);
  }

  std::size_t token_count(const std::string& text) const {
    return test_support::llama_token_count(tools_.bin, tools_.model, text);
  }

  LlamaJobTools tools_;
  std::filesystem::path model_;
  test_support::TempDir dir_;
  mutable NodeControlPlane plane_;
  // Seconds the agent gives running jobs to end on their own once told to stop.
  std::uint32_t shutdown_grace_secs_ = 5;
  std::string progress_update_min_interval_ms_ = "0";
  // Further agent options, after the rig's own.
  std::vector<std::string> extra_args_;
};

}  // namespace zarn::jobs::llama_rig
