// The real zarn-agent on the real llama.cpp tools and the tiny test model when a job does not
// end the plain way, and a chat job without tools beside them: the runtime deadline passing
// while the answer streams, the agent told to stop in the middle of a job, and its resident
// llama-server killed under a streaming job. Skipped where the tools were not configured.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/models/job_reports.hpp"
#include "core/types/utc_time.hpp"
#include "core/wire/codec.hpp"
#include "tests/jobs/llama_job_rig.hpp"

namespace zarn::jobs {
namespace {

using nlohmann::json;
using test_support::AgentProcess;
using test_support::NodeControlPlane;
using llama_rig::llama_server_children;
using llama_rig::proc_file_text;

// A generation far longer than any of these tests waits for: it is still streaming when the
// test acts on it.
constexpr std::uint32_t kEndlessTokens = 100000;

// The state letter of a process ('Z' for one that ended and was not reaped), or 0 when it is gone.
char process_state(pid_t pid) {
  const std::string stat = proc_file_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// Stops the processes (SIGSTOP) while it lives, and lets them go on when it goes.
class ProcessesHeld {
 public:
  explicit ProcessesHeld(std::vector<pid_t> pids) : pids_(std::move(pids)) {
    EXPECT_FALSE(pids_.empty());
    for (const pid_t pid : pids_) ::kill(pid, SIGSTOP);
  }
  ~ProcessesHeld() {
    for (const pid_t pid : pids_) ::kill(pid, SIGCONT);
  }
  ProcessesHeld(const ProcessesHeld&) = delete;
  ProcessesHeld& operator=(const ProcessesHeld&) = delete;

 private:
  std::vector<pid_t> pids_;
};

class LlamaJobFailureTest : public llama_rig::LlamaJobProcessTest {
 protected:
  std::size_t reports_of(const models::NodeJob& job, std::string_view operation) const {
    return plane_.requests_to(NodeControlPlane::job_report_path(job.request_id, operation)).size();
  }
};

TEST_F(LlamaJobFailureTest, AChatJobWithoutToolsCompletesWithTheModelsText) {
  auto agent = start();
  ASSERT_NE(agent, nullptr);
  constexpr std::uint32_t kMaxTokens = 8;
  const std::string question = "Say hello.";
  const models::NodeJob job =
      llama_job("", kMaxTokens, R"({"kind":"chat","messages":[{"role":"user","content":"Say hello."}]})");
  plane_.queue_job(job);

  const json body = report(*agent, job, "complete");
  const auto complete = wire::from_json<models::NodeJobCompletionRequest>(body.dump());
  EXPECT_EQ(complete.claim_id, job.claim_id);
  EXPECT_FALSE(complete.output.empty()) << body.dump();
  EXPECT_EQ(complete.finish_reason, models::InferenceFinishReason::Length) << body.dump();
  // Counted on the text as reported, the way the prompt is.
  EXPECT_EQ(complete.tokens_out, token_count(complete.output)) << body.dump();
  // The rendered conversation holds the question and the template's role markers around it.
  EXPECT_GT(complete.tokens_in, token_count(question)) << body.dump();
  ASSERT_TRUE(complete.execution_result.has_value()) << body.dump();
  const auto* chat = std::get_if<models::ChatExecutionResult>(&complete.execution_result->value);
  ASSERT_NE(chat, nullptr) << body.dump();
  EXPECT_EQ(chat->content, complete.output);
  EXPECT_FALSE(chat->tool_calls.has_value() && !chat->tool_calls->empty()) << body.dump();
  EXPECT_EQ(reports_of(job, "fail"), 0u);
  stop(*agent);
}

TEST_F(LlamaJobFailureTest, ARuntimeDeadlinePassingMidStreamFailsTheJobAsATimeout) {
  auto agent = start();
  ASSERT_NE(agent, nullptr);
  // A first job starts the resident server, so that the deadline of the second falls while it
  // streams rather than while the server loads.
  const models::NodeJob warm_up = llama_job("Hi.", 2);
  plane_.queue_job(warm_up);
  ASSERT_FALSE(report(*agent, warm_up, "complete").is_null());

  plane_.set_runtime_deadline(UtcTime::from_unix(UtcTime::now().unix_seconds() + 8));
  const models::NodeJob job = llama_job("Write a very long story.", kEndlessTokens);
  plane_.queue_job(job);
  ASSERT_TRUE(streaming(job)) << agent->out() << agent->err();
  // The server is held still from here: the context size caps the generation at a couple of
  // thousand tokens, which a fast host writes before the deadline.
  const ProcessesHeld held(llama_server_children(agent->pid()));
  const json fail = report(*agent, job, "fail");
  EXPECT_EQ(fail, (json{{"claim_id", job.claim_id.to_string()},
                        {"error", "server runtime deadline arrived before local inference completed"},
                        {"local_fault", true},
                        {"failure_class", "timeout"}}));
  // It was stopped while its answer streamed.
  const auto progress = progress_reports(job);
  ASSERT_FALSE(progress.empty()) << agent->out();
  EXPECT_GT(progress.back()["output_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(reports_of(job, "complete") + reports_of(job, "cancel"), 0u);
  EXPECT_TRUE(agent->wait_for_output("reported runtime-deadline inference job", kJobWait)) << agent->out();
  stop(*agent);
}

TEST_F(LlamaJobFailureTest, AStopSignalMidJobFailsItAfterTheDrainHeartbeatAndTheAgentExitsCleanly) {
  shutdown_grace_secs_ = 1;
  auto agent = start();
  ASSERT_NE(agent, nullptr);
  const models::NodeJob job = llama_job("Write a very long story.", kEndlessTokens);
  plane_.queue_job(job);
  ASSERT_TRUE(streaming(job)) << agent->out() << agent->err();

  const std::size_t before = plane_.fake().requests().size();
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_for_exit(kJobWait), 0) << agent->out() << agent->err();

  const std::string heartbeat_path = NodeControlPlane::node_path("heartbeat");
  const std::string fail_path = NodeControlPlane::job_report_path(job.request_id, "fail");
  const auto requests = plane_.fake().requests();
  std::vector<json> fails;
  std::size_t unavailable_before_fail = 0;
  std::size_t unavailable = 0;
  for (std::size_t i = before; i < requests.size(); ++i) {
    if (requests[i].path == fail_path) fails.push_back(json::parse(requests[i].body));
    if (requests[i].path != heartbeat_path) continue;
    if (json::parse(requests[i].body)["available"] == false) {
      ++unavailable;
      if (fails.empty()) ++unavailable_before_fail;
    }
  }
  ASSERT_EQ(fails.size(), 1u) << agent->out();
  EXPECT_EQ(fails[0], (json{{"claim_id", job.claim_id.to_string()},
                            {"error", "agent shutdown interrupted local inference before completion"},
                            {"local_fault", true},
                            {"failure_class", "runtime_failure"}}));
  // The drain heartbeat comes before the job is told to stop; the cancellation one after.
  EXPECT_GE(unavailable_before_fail, 1u);
  EXPECT_GE(unavailable, 2u);
  EXPECT_EQ(reports_of(job, "complete") + reports_of(job, "cancel"), 0u);
  const std::string out = agent->out();
  for (const char* line : {"entering graceful shutdown drain inflight_jobs=1",
                           "shutdown grace expired; canceling in-flight jobs",
                           "reported shutdown-interrupted inference job",
                           "all in-flight jobs exited after shutdown cancellation"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  EXPECT_EQ(out.find("failed to publish shutdown"), std::string::npos) << out;
}

TEST_F(LlamaJobFailureTest, AKilledResidentServerFailsItsJobAndTheNextJobStartsANewOne) {
  auto agent = start();
  ASSERT_NE(agent, nullptr);
  const models::NodeJob job = llama_job("Write a very long story.", kEndlessTokens);
  plane_.queue_job(job);
  ASSERT_TRUE(streaming(job)) << agent->out() << agent->err();
  const std::vector<pid_t> servers = llama_server_children(agent->pid());
  ASSERT_EQ(servers.size(), 1u) << agent->out();
  ASSERT_EQ(::kill(servers[0], SIGKILL), 0);

  const json fail = report(*agent, job, "fail");
  EXPECT_EQ(fail["local_fault"], true) << fail.dump();
  EXPECT_EQ(fail["failure_class"], "runtime_failure") << fail.dump();
  // The stream's own failure, at once: not a time-out once the inference limit has passed.
  EXPECT_TRUE(fail["error"].get<std::string>().starts_with("failed reading resident llama.cpp stream: ")) << fail.dump();
  EXPECT_EQ(reports_of(job, "complete"), 0u);

  const std::string prompt = "Say hello.";
  const models::NodeJob next = llama_job(prompt, 8);
  plane_.queue_job(next);
  const json complete = report(*agent, next, "complete");
  EXPECT_EQ(complete["finish_reason"], "length") << complete.dump();
  EXPECT_EQ(complete["output"], direct_completion(prompt, 8));
  const std::vector<pid_t> now_serving = llama_server_children(agent->pid());
  ASSERT_EQ(now_serving.size(), 1u) << agent->out();
  EXPECT_NE(now_serving[0], servers[0]);
  // The killed server was reaped, not left behind as a zombie.
  EXPECT_EQ(process_state(servers[0]), 0) << agent->out();
  stop(*agent);
}

}  // namespace
}  // namespace zarn::jobs
