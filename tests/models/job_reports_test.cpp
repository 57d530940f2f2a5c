/*
 * Exercises the reports sent while a job runs, from prepare through progress to completion,
 * failure or cancellation, and the answer to a prepare request. Reports are written and compared
 * as exact JSON text, and the prepare answer is read through a table of inputs and expected
 * outcomes. Progress and completion reports are built in two stages: the bare report is checked
 * first, then optional parts are added to the same object. Their shared opening text omits the
 * closing brace so that both checks can extend it.
 */
#include "core/models/job_reports.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "tests/support/wire_testing.hpp"

namespace zarn::models {
namespace {

using test_support::expect_wire_cases;
using test_support::uuid_of;
using test_support::wire_outcome;

const Uuid kClaim = uuid_of("d4c3b2a1-0f9e-4d8c-b7a6-958473625140");

// The token count 4294967295 is the largest u32 and must not turn negative. In the failure bodies,
// local_fault is written even when false by default, while failure_class gets a key just when it
// is set.
TEST(JobReports, WritesPrepareFailAndCancelBodies) {
  EXPECT_EQ(wire::to_json(NodeJobPrepareRequest{.claim_id = kClaim, .tokens_in = 4294967295U}),
            R"({"claim_id":"d4c3b2a1-0f9e-4d8c-b7a6-958473625140","tokens_in":4294967295})");
  EXPECT_EQ(wire::to_json(NodeJobFailureRequest{.claim_id = kClaim, .error = "model exited", .local_fault = true}),
            R"({"claim_id":"d4c3b2a1-0f9e-4d8c-b7a6-958473625140","error":"model exited","local_fault":true})");
  EXPECT_EQ(wire::to_json(NodeJobFailureRequest{
                .claim_id = kClaim, .error = "deadline passed", .failure_class = NodeJobFailureClass::Timeout}),
            R"({"claim_id":"d4c3b2a1-0f9e-4d8c-b7a6-958473625140","error":"deadline passed","local_fault":false,)"
            R"("failure_class":"timeout"})");
  EXPECT_EQ(wire::to_json(NodeJobCancelRequest{.claim_id = kClaim}),
            R"({"claim_id":"d4c3b2a1-0f9e-4d8c-b7a6-958473625140"})");
  EXPECT_EQ(fmt::format("{}", NodeJobFailureClass::RepeatedToolCallLoop), "RepeatedToolCallLoop");
}

// A processor share of NaN becomes null and keeps its key. A tool call piece needs just its index,
// so later pieces of a call can omit the id and name. Arguments are text that happens to contain
// JSON: they are written as an escaped string, not as a nested object.
TEST(JobReports, WritesProcessFiguresAndToolCallPieces) {
  EXPECT_EQ(wire::to_json(NodeProcessTelemetry{
                .cpu_time_ms = 1500, .cpu_percent = std::numeric_limits<float>::quiet_NaN(), .rss_bytes = 1048576}),
            R"({"cpu_time_ms":1500,"cpu_percent":null,"rss_bytes":1048576})");
  EXPECT_EQ(wire::to_json(NodeChatToolCallDelta{.index = 0}), R"({"index":0})");
  EXPECT_EQ(wire::to_json(
                NodeChatToolCallDelta{.index = 2, .id = "call_1", .name = "read_file", .arguments = R"({"path":"a"})"}),
            R"({"index":2,"id":"call_1","name":"read_file","arguments":"{\"path\":\"a\"}"})");
}

// Passed through unchanged as text. It appears again in the expected head below, so the two must
// be edited together.
constexpr std::string_view kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// What a default host telemetry record is written as. The progress report below does not set its
// host member, yet the key still appears with this content.
constexpr std::string_view kMinimalHost =
    R"({"telemetry_schema_version":2,"loadavg_1m":0.0,"loadavg_5m":0.0,"loadavg_15m":0.0,)"
    R"("memory_pressure":"unknown","swap_pressure":"unknown","swap_used_mb":0,"swap_total_mb":0,)"
    R"("thermal_pressure":"unknown","power_source":"unknown","io_pressure":"unknown"})";

TEST(NodeJobProgressRequest, WritesSevenKeysThenWhatIsPresent) {
  NodeJobProgressRequest report{.claim_id = kClaim,
                                .phase = NodeJobPhase::Running,
                                .progress_seq = 1,
                                .output_bytes = 0,
                                .output_hash_chain = std::string(kEmptyHash),
                                .process = {.cpu_time_ms = 10, .cpu_percent = 12.5F, .rss_bytes = 4096}};
  // The seven keys present in a bare report, ending in host. The closing brace is left off, so the
  // first check adds "}" and the second adds the optional keys and then closes the object.
  const std::string head =
      R"({"claim_id":"d4c3b2a1-0f9e-4d8c-b7a6-958473625140","phase":"running","progress_seq":1,"output_bytes":0,)"
      R"("output_hash_chain":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
      R"("process":{"cpu_time_ms":10,"cpu_percent":12.5,"rss_bytes":4096},"host":)" +
      std::string(kMinimalHost);
  EXPECT_EQ(wire::to_json(report), head + "}");

  report.model_cache_state = NodeModelCacheState::Cached;
  // False is a known miss and is different from unset, so the key must be written.
  report.kv_cache_hit = false;
  report.prefix_cache_key = "sys-v1";
  report.slot_id = 3;
  // The second tool call has just an index and comes out as {"index":1}. The list order is kept,
  // and each piece drops its own unset parts independently of the other.
  report.chat_delta = NodeChatProgressDelta{
      .role = ChatRole::Assistant,
      .content = "Hel",
      .tool_calls = {{.index = 0, .id = "call_1", .name = "read_file", .arguments = "{}"}, {.index = 1}}};
  EXPECT_EQ(wire::to_json(report),
            head + R"(,"model_cache_state":"cached","kv_cache_hit":false,"prefix_cache_key":"sys-v1","slot_id":3,)"
                   R"("chat_delta":{"role":"assistant","content":"Hel","tool_calls":[{"index":0,"id":"call_1",)"
                   R"("name":"read_file","arguments":"{}"},{"index":1}]}})");
}

// An empty delta is {}, so an empty tool call list is left out and not written as []. Content set
// to an empty string is still present and keeps its key, which separates "no text in this piece"
// from "text of length zero".
TEST(NodeChatProgressDelta, WritesOnlyItsParts) {
  EXPECT_EQ(wire::to_json(NodeChatProgressDelta{}), "{}");
  EXPECT_EQ(wire::to_json(NodeChatProgressDelta{.role = ChatRole::Assistant}), R"({"role":"assistant"})");
  EXPECT_EQ(wire::to_json(NodeChatProgressDelta{.content = ""}), R"({"content":""})");
}

TEST(NodeJobCompletionRequest, WritesWithAndWithoutResult) {
  NodeJobCompletionRequest report{.claim_id = kClaim,
                                  .tokens_in = 12,
                                  .output = "Hello\nworld",
                                  .tokens_out = 3,
                                  .duration_ms = 950,
                                  .finish_reason = InferenceFinishReason::Length};
  // Inside a raw string, \n is a backslash and an n, which is the JSON escape for the real newline
  // held in output. The default-unset execution result adds nothing after finish_reason.
  const std::string head =
      R"({"claim_id":"d4c3b2a1-0f9e-4d8c-b7a6-958473625140","tokens_in":12,"output":"Hello\nworld","tokens_out":3,)"
      R"("duration_ms":950,"finish_reason":"length")";
  EXPECT_EQ(wire::to_json(report), head + "}");
  // Works from the outside in: create the optional result, choose the embeddings alternative of
  // its variant, then fill the new object through the returned reference. The kind key in the
  // expected text comes from the chosen alternative, and the 1 in the vector is written as 1.0.
  report.execution_result.emplace().value.emplace<EmbeddingsExecutionResult>().embeddings = {{0.5F, 1}};
  EXPECT_EQ(wire::to_json(report), head + R"(,"execution_result":{"kind":"embeddings","embeddings":[[0.5,1.0]]}})");
}

TEST(NodeJobPrepareResponse, Reads) {
  constexpr auto read = &wire_outcome<NodeJobPrepareResponse>;
  constexpr std::string_view kOnlyClaim = R"({"claim_id":"d4c3b2a1-0f9e-4d8c-b7a6-958473625140"})";
  constexpr std::string_view kFull =
      R"({"claim_id":"d4c3b2a1-0f9e-4d8c-b7a6-958473625140","prepare_accepted_at":"2024-01-02T03:04:05Z",)"
      R"("first_progress_deadline_at":"2024-01-02T03:04:15Z","stall_deadline_at":"2024-01-02T03:05:05Z",)"
      R"("absolute_runtime_deadline_at":"2024-01-02T04:04:05.5Z"})";
  // Just the claim id is required, so an array of one is accepted, while an empty array and one
  // with six elements are refused. The id is also accepted in upper case without hyphens and is
  // written back in the usual hyphenated lower-case form. Null times count as absent, and half a
  // second, .5, is written as .500.
  expect_wire_cases({
      {"only claim", read, kOnlyClaim, kOnlyClaim},
      {"nulls are none", read,
       R"({"claim_id":"D4C3B2A10F9E4D8CB7A6958473625140","stall_deadline_at":null,"prepare_accepted_at":null})",
       kOnlyClaim},
      {"full", read, kFull,
       R"({"claim_id":"d4c3b2a1-0f9e-4d8c-b7a6-958473625140","prepare_accepted_at":"2024-01-02T03:04:05Z",)"
       R"("first_progress_deadline_at":"2024-01-02T03:04:15Z","stall_deadline_at":"2024-01-02T03:05:05Z",)"
       R"("absolute_runtime_deadline_at":"2024-01-02T04:04:05.500Z"})"},
      {"array of one", read, R"(["d4c3b2a1-0f9e-4d8c-b7a6-958473625140"])", kOnlyClaim},
      {"empty array", read, "[]", "error: invalid length 0, expected struct NodeJobPrepareResponse with 5 elements"},
      {"array of six", read, R"(["d4c3b2a1-0f9e-4d8c-b7a6-958473625140",null,null,null,null,null])",
       "error: invalid length 6"},
      {"no claim", read, R"({"prepare_accepted_at":"2024-01-02T03:04:05Z"})", "error: missing field `claim_id`"},
      {"bad time", read, R"({"claim_id":"d4c3b2a1-0f9e-4d8c-b7a6-958473625140","stall_deadline_at":"soon"})",
       "error: invalid value"},
      {"not a record", read, R"("ok")", "error: expected struct NodeJobPrepareResponse"},
  });
}

}  // namespace
}  // namespace zarn::models
