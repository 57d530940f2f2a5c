// The real zarn-agent serving jobs on the real llama.cpp tools and the tiny test model (a local
// model source, the resident server on): a prompt job that reaches max_tokens, the spacing of
// streamed reports under an extreme minimum, an embeddings job, a chat job whose tool protocol
// the gibberish-writing model cannot keep, and a heartbeat cancellation in the middle of a long
// generation. Skipped where the tools were not configured.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "core/crypto/digest.hpp"
#include "core/models/usage_receipt.hpp"
#include "core/wire/codec.hpp"
#include "tests/jobs/llama_job_rig.hpp"
#include "tests/support/node_control_plane.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::jobs {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::NodeControlPlane;

using llama_rig::LlamaJobProcessTest;

TEST_F(LlamaJobProcessTest, APrefilledPromptJobStreamsTheGreedyTextOfLlamaCompletionAndIsReceipted) {
  auto agent = start();
  ASSERT_NE(agent, nullptr);
  const std::string prompt = "Say hello.";
  constexpr std::uint32_t kMaxTokens = 16;
  models::NodeJob job = llama_job(prompt, kMaxTokens);
  job.prefix_cache_key = "say-hello";
  job.prefill_warm = true;
  plane_.queue_job(job);

  const json complete = report(*agent, job, "complete");
  EXPECT_EQ(report(*agent, job, "prepare")["claim_id"], job.claim_id.to_string());
  EXPECT_EQ(complete["claim_id"], job.claim_id.to_string());
  EXPECT_EQ(complete["finish_reason"], "length") << complete.dump();
  EXPECT_EQ(complete["tokens_in"], token_count(prompt)) << complete.dump();
  const std::string output = complete["output"];
  EXPECT_EQ(output, direct_completion(prompt, kMaxTokens));
  // Counted on the text as reported, the way the prompt is.
  EXPECT_EQ(complete["tokens_out"], token_count(output)) << complete.dump();

  // Progress reports count the visible output as it grows, never past the final text.
  const auto progress = progress_reports(job);
  ASSERT_FALSE(progress.empty());
  std::uint64_t previous = 0;
  for (const json& body : progress) {
    EXPECT_GE(body["output_bytes"].get<std::uint64_t>(), previous) << body.dump();
    previous = body["output_bytes"];
  }
  EXPECT_LE(previous, output.size());
  // The prompt was prefilled into the job's slot before the generation came to it.
  EXPECT_EQ(progress.back().value("kv_cache_hit", false), true) << progress.back().dump();

  // One receipt for the job, signed with the node secret over its payload.
  const std::string receipts_path = NodeControlPlane::node_path("usage-receipts");
  ASSERT_TRUE(plane_.wait_for(receipts_path, 1, kJobWait)) << agent->out();
  const auto submitted = wire::from_json<models::NodeUsageReceiptSubmitRequest>(plane_.requests_to(receipts_path)[0].body);
  ASSERT_EQ(submitted.receipts.size(), 1u);
  const models::NodeUsageReceipt& receipt = submitted.receipts[0];
  EXPECT_EQ(receipt.request_id, job.request_id);
  EXPECT_TRUE(receipt.success);
  EXPECT_EQ(receipt.tokens_in, complete["tokens_in"]);
  EXPECT_EQ(receipt.tokens_out, complete["tokens_out"]);
  EXPECT_EQ(receipt.signature, crypto::hmac_sha256_hex(plane_.issued_secrets().back(),
                                                       receipt.signing_payload(*Uuid::parse(NodeControlPlane::kNodeId))));
  stop(*agent);
}

TEST_F(LlamaJobProcessTest, AMinimumUpdateSpacingBeyondNanosecondsStillSpacesTheStreamedReports) {
  // 10^13 ms overflows as nanoseconds; wrapped, it would let every streamed update through. Ticks
  // are out of reach, so the one report is the first update's.
  progress_update_min_interval_ms_ = "10000000000000";
  extra_args_ = {"--progress-interval-secs", "3600"};
  auto agent = start();
  ASSERT_NE(agent, nullptr);
  const models::NodeJob job = llama_job("Count to twenty:", 24);
  plane_.queue_job(job);
  const json complete = report(*agent, job, "complete");
  EXPECT_FALSE(complete["output"].get<std::string>().empty()) << complete.dump();
  const auto progress = progress_reports(job);
  ASSERT_EQ(progress.size(), 1u) << json(progress).dump();
  EXPECT_GT(progress[0]["output_bytes"].get<std::uint64_t>(), 0u);
  stop(*agent);
}

TEST_F(LlamaJobProcessTest, AnEmbeddingsJobAnswersOneVectorOfTheRequestedDimensionPerInput) {
  auto agent = start();
  ASSERT_NE(agent, nullptr);
  constexpr std::size_t kDimensions = 8;
  const models::NodeJob job =
      llama_job("", 1, R"({"kind":"embeddings","inputs":["one line","first line\nsecond line"],"dimensions":8})");
  plane_.queue_job(job);

  const json complete = report(*agent, job, "complete");
  const json& vectors = complete["execution_result"]["embeddings"];
  ASSERT_EQ(vectors.size(), 2u) << complete.dump();
  for (const json& vector : vectors) {
    ASSERT_EQ(vector.size(), kDimensions) << vector.dump();
    for (const json& value : vector) EXPECT_TRUE(value.is_number() && std::isfinite(value.get<double>())) << vector.dump();
  }
  EXPECT_NE(vectors[0], vectors[1]);
  stop(*agent);
}

TEST_F(LlamaJobProcessTest, AChatJobRequiringAToolFailsAsAProtocolFaultAndKeepsTheModelsOutput) {
  auto agent = start();
  ASSERT_NE(agent, nullptr);
  const models::NodeJob job = llama_job("", 24, R"({"kind":"chat",
      "messages":[{"role":"user","content":"What is the weather in Paris?"}],
      "tools":[{"type":"function","function":{"name":"get_weather","description":"Weather of a city",
               "parameters":{"type":"object","properties":{"city":{"type":"string"}},"required":["city"]}}}],
      "tool_choice":"required"})");
  plane_.queue_job(job);

  const json fail = report(*agent, job, "fail");
  EXPECT_EQ(fail["claim_id"], job.claim_id.to_string());
  EXPECT_EQ(fail["local_fault"], false) << fail.dump();
  const std::string failure_class = fail.value("failure_class", "");
  EXPECT_TRUE(failure_class == "protocol_mismatch" || failure_class == "parse_error" ||
              failure_class == "tool_protocol_empty_final")
      << fail.dump();
  EXPECT_TRUE(plane_.requests_to(NodeControlPlane::job_report_path(job.request_id, "complete")).empty());

  const auto artifact_path = status_file().parent_path() / "last-tool-failure.json";
  ASSERT_TRUE(agent->wait_for_output("reported inference failure", kJobWait)) << agent->out();
  ASSERT_TRUE(std::filesystem::is_regular_file(artifact_path)) << agent->out();
  const json artifact = json::parse(test_support::read_file(artifact_path));
  EXPECT_EQ(artifact["request_id"], job.request_id.to_string());
  EXPECT_EQ(artifact["failure_class"], failure_class);
  EXPECT_FALSE(artifact["raw_output"].get<std::string>().empty());
  stop(*agent);
}

TEST_F(LlamaJobProcessTest, AHeartbeatCancelsALongGenerationOnceAndTheNextJobStillRuns) {
  auto agent = start();
  ASSERT_NE(agent, nullptr);
  const models::NodeJob long_job = llama_job("Write a very long story.", 100000);
  plane_.queue_job(long_job);
  // Cancelled once the generation is streaming.
  ASSERT_TRUE(streaming(long_job)) << agent->out() << agent->err();
  const std::vector<pid_t> first_servers = llama_rig::llama_server_children(agent->pid());
  ASSERT_EQ(first_servers.size(), 1u);
  plane_.cancel_in_heartbeats({long_job.request_id});
  const json cancel = report(*agent, long_job, "cancel");
  EXPECT_EQ(cancel, (json{{"claim_id", long_job.claim_id.to_string()}}));
  plane_.cancel_in_heartbeats({});
  EXPECT_TRUE(plane_.requests_to(NodeControlPlane::job_report_path(long_job.request_id, "complete")).empty());
  EXPECT_TRUE(plane_.requests_to(NodeControlPlane::job_report_path(long_job.request_id, "fail")).empty());

  const models::NodeJob next = llama_job("Say hello.", 8);
  plane_.queue_job(next);
  const json complete = report(*agent, next, "complete");
  EXPECT_EQ(complete["finish_reason"], "length") << complete.dump();
  EXPECT_EQ(complete["output"], direct_completion("Say hello.", 8));
  // The stopped generation's server was dropped; the next job ran on a new one.
  const std::vector<pid_t> next_servers = llama_rig::llama_server_children(agent->pid());
  ASSERT_EQ(next_servers.size(), 1u);
  EXPECT_NE(next_servers.front(), first_servers.front());
  // Still exactly one cancel report for the first job.
  EXPECT_EQ(plane_.requests_to(NodeControlPlane::job_report_path(long_job.request_id, "cancel")).size(), 1u);
  stop(*agent);
}

}  // namespace
}  // namespace zarn::jobs
