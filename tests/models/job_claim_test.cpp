/*
 * Covers claiming a job: the request that is written, and the answer, job and inference parameters
 * that are read back. Most reading tests are tables whose rows give a name, the reader, an input
 * and the expected outcome, which is either the value written out again as JSON or a text starting
 * with "error:". Helpers assemble job texts from fragments so that a row can differ from the
 * minimal job in one place. Records may arrive as objects or as arrays in field order, and both
 * forms are checked, including the lengths at which an array is refused.
 */
#include "core/models/job_claim.hpp"

#include <gtest/gtest.h>

#include "tests/support/wire_testing.hpp"

namespace zarn::models {
namespace {

using test_support::expect_wire_cases;
using test_support::time_of;
using test_support::uuid_of;
using test_support::wire_outcome;

// The timeout is an optional that keeps its key: unset, it is written as null and not left out.
// The default request also shows that max_jobs starts at 1.
TEST(NodeClaimJobRequest, WritesTimeoutAsNullWhenNone) {
  EXPECT_EQ(wire::to_json(NodeClaimJobRequest{}), R"({"max_jobs":1,"wait_timeout_secs":null})");
  EXPECT_EQ(wire::to_json(NodeClaimJobRequest{.max_jobs = 1, .wait_timeout_secs = 25}),
            R"({"max_jobs":1,"wait_timeout_secs":25})");
}

TEST(InferenceParameters, Reads) {
  // A pointer to the reader for this one type, so that each table row can carry its reader as a
  // plain value and a single table could mix types.
  constexpr auto read = &wire_outcome<InferenceParameters>;
  constexpr std::string_view kMinimal = R"({"temperature":0.7,"max_tokens":256})";
  // Array slots follow the order temperature, top_p, max_tokens, seed, stop_sequences. Three
  // elements suffice because the last two are optional, two fail because max_tokens sits in the
  // third slot, and six are too many. The value 4294967296 is 2^32, one more than a u32 holds, and
  // 1.0 is refused as an integer although its value is whole. A null is accepted for optional
  // fields but not for temperature.
  expect_wire_cases({
      {"minimal", read, R"({"max_tokens":256,"temperature":0.7})", kMinimal},
      {"nulls are none", read, R"({"temperature":0.7,"max_tokens":256,"top_p":null,"seed":null,"stop_sequences":null})",
       kMinimal},
      {"full", read,
       R"({"temperature":0,"top_p":0.95,"max_tokens":1,"seed":18446744073709551615,"stop_sequences":["</s>",""]})",
       R"({"temperature":0.0,"top_p":0.95,"max_tokens":1,"seed":18446744073709551615,"stop_sequences":["</s>",""]})"},
      {"exponent float", read, R"({"temperature":7e-1,"max_tokens":256})", kMinimal},
      {"array of three", read, "[0.7,null,256]", kMinimal},
      {"array of two", read, "[0.7,null]",
       "error: invalid length 2, expected struct InferenceParameters with 5 elements"},
      {"array of six", read, "[0.7,null,256,null,null,null]", "error: invalid length 6"},
      {"missing max_tokens", read, R"({"temperature":0.7})", "error: missing field `max_tokens`"},
      {"null temperature", read, R"({"temperature":null,"max_tokens":1})", "error: invalid type: null"},
      {"max_tokens beyond u32", read, R"({"temperature":1,"max_tokens":4294967296})", "error: invalid value"},
      {"fractional max_tokens", read, R"({"temperature":1,"max_tokens":1.0})", "error: invalid type"},
      {"stop sequence not text", read, R"({"temperature":1,"max_tokens":1,"stop_sequences":[1]})",
       "error: invalid type"},
      {"not a record", read, "0.7", "error: expected struct InferenceParameters"},
  });
}

// A fragment without braces or a trailing comma, so that job_with can put it first inside an
// object and append further members.
constexpr std::string_view kIds =
    R"("request_id":"6f1e2d3c-4b5a-4968-8776-5a4b3c2d1e0f","claim_id":"d4c3b2a1-0f9e-4d8c-b7a6-958473625140")";
// The smallest job that reads successfully, with its keys in the order the writer uses. It can
// therefore serve both as an input and as the expected output.
constexpr std::string_view kMinimalJob =
    R"({"request_id":"6f1e2d3c-4b5a-4968-8776-5a4b3c2d1e0f","claim_id":"d4c3b2a1-0f9e-4d8c-b7a6-958473625140",)"
    R"("user_id":"u-1","model":"qwen","prompt":"Hello","parameters":{"temperature":0.7,"max_tokens":64}})";

// A job's JSON: the ids, the given members, then user, model, prompt and parameters.
std::string job_with(std::string_view members, std::string_view parameters = R"({"temperature":0.7,"max_tokens":64})") {
  // The members are spliced in as raw text, so a non-empty argument must begin with a comma. Empty
  // parameters drop that key altogether, which gives the missing-field case. The parentheses
  // around the conditional are needed because + binds tighter than ?:.
  return "{" + std::string(kIds) + std::string(members) + R"(,"user_id":"u-1","model":"qwen","prompt":"Hello")" +
         (parameters.empty() ? "" : R"(,"parameters":)" + std::string(parameters)) + "}";
}

TEST(NodeJob, ReadsEveryFieldAndHint) {
  // The execution object puts its messages before its kind, so the reader cannot rely on seeing
  // the kind first. The tenant member is unknown and must be skipped along with its nested
  // content. One deadline has an offset: 05:04:15+02:00 is the same instant as 03:04:15Z.
  const std::string full = job_with(
      R"(,"claim_started_at":"2024-01-02T03:04:05Z","prepare_deadline_at":"2024-01-02T05:04:15+02:00",)"
      R"("first_progress_deadline_at":"2024-01-02T03:04:20.5Z","stall_deadline_at":"2024-01-02T03:05:05Z",)"
      R"("absolute_runtime_deadline_at":"2024-01-02T04:04:05Z","prompt_tokens_in":12,"prefix_cache_key":"p",)"
      R"("prompt_cache_key":"q","prefill_warm":true,"prefill_queue_policy":"fifo","approximate_tokens_ok":false,)"
      R"("kv_cache_policy":"none","resident_hot_load":true,"microbatch_window_ms":20,)"
      R"("adaptive_speculative_decoding":false,"speculative_prepare_execution":true,"hot_slot_count":65535,)"
      R"("execution":{"messages":[{"role":"user","content":"hi"}],"kind":"chat"},"tenant":{"deep":[1]})");
  // The parsed answer is a temporary, so the job is kept by value. If the answer held no job,
  // value() would throw and fail the test at this point.
  const NodeJob job = wire::from_json<NodeClaimJobResponse>(R"({"job":)" + full + "}").job.value();
  EXPECT_EQ(job.request_id, uuid_of("6f1e2d3c-4b5a-4968-8776-5a4b3c2d1e0f"));
  EXPECT_EQ(job.prepare_deadline_at, time_of("2024-01-02T03:04:15Z"));
  EXPECT_EQ(job.first_progress_deadline_at, time_of("2024-01-02T03:04:20.500Z"));
  EXPECT_EQ(job.prompt_tokens_in, 12U);
  EXPECT_EQ(job.kv_cache_policy, "none");
  EXPECT_EQ(job.approximate_tokens_ok, false);
  EXPECT_EQ(job.microbatch_window_ms, 20U);
  EXPECT_EQ(job.hot_slot_count, 65535);
  // An ASSERT ends the test on failure, which keeps the dereference on the next line from touching
  // an empty optional. The null check on the get_if result protects the use of chat in the same
  // way.
  ASSERT_TRUE(job.execution.has_value());
  const auto* chat = std::get_if<ChatExecutionRequest>(&job.execution->value);
  ASSERT_NE(chat, nullptr);
  EXPECT_EQ(chat->messages.size(), 1U);
  // Writing normalizes what was read: times come out in UTC, 20.5 seconds becomes 20.500, tenant
  // is gone, and execution moves to the end although it came before user_id in the input. The
  // execution part is compared with its own writer's output, so this checks its place and not its
  // format.
  EXPECT_EQ(wire::to_json(job),
            R"({"request_id":"6f1e2d3c-4b5a-4968-8776-5a4b3c2d1e0f","claim_id":"d4c3b2a1-0f9e-4d8c-b7a6-958473625140",)"
            R"("claim_started_at":"2024-01-02T03:04:05Z","prepare_deadline_at":"2024-01-02T03:04:15Z",)"
            R"("first_progress_deadline_at":"2024-01-02T03:04:20.500Z","stall_deadline_at":"2024-01-02T03:05:05Z",)"
            R"("absolute_runtime_deadline_at":"2024-01-02T04:04:05Z","user_id":"u-1","model":"qwen","prompt":"Hello",)"
            R"("prompt_tokens_in":12,"prefix_cache_key":"p","prompt_cache_key":"q","prefill_warm":true,)"
            R"("prefill_queue_policy":"fifo","approximate_tokens_ok":false,"kv_cache_policy":"none",)"
            R"("resident_hot_load":true,"microbatch_window_ms":20,"adaptive_speculative_decoding":false,)"
            R"("speculative_prepare_execution":true,"hot_slot_count":65535,"parameters":{"temperature":0.7,)"
            R"("max_tokens":64},"execution":)" +
                wire::to_json(*job.execution) + "}");
}

TEST(NodeClaimJobResponse, ReadsNoJobAJobOrAFailure) {
  constexpr auto read = &wire_outcome<NodeClaimJobResponse>;
  const auto answer = [](const std::string& job) { return R"({"job":)" + job + "}"; };
  const std::string minimal = answer(std::string(kMinimalJob));
  // Replaces just the request id by cutting the minimal job at the "claim_id" key and putting a
  // new start in front. If that key were renamed, find would return npos and substr would throw.
  const std::string upper_id = answer(R"({"request_id":"6F1E2D3C-4B5A-4968-8776-5A4B3C2D1E0F",)" +
                                      std::string(kMinimalJob.substr(kMinimalJob.find(R"("claim_id")"))));
  const std::string null_execution = answer(job_with(R"(,"execution":null,"prompt_tokens_in":null)"));
  const std::string parameters_minimal = answer(job_with("", "[0.7,null,64]"));
  const std::string no_parameters = answer(job_with("", ""));
  const std::string bad_id =
      answer(R"({"request_id":"job-1",)" + std::string(kMinimalJob.substr(kMinimalJob.find(R"("claim_id")"))));
  const std::string wide_slots = answer(job_with(R"(,"hot_slot_count":70000)"));
  const std::string negative_window = answer(job_with(R"(,"microbatch_window_ms":-1)"));
  const std::string unknown_kind = answer(job_with(R"(,"execution":{"kind":"vision"})"));
  const std::string bad_deadline = answer(job_with(R"(,"stall_deadline_at":"2024-13-01T00:00:00Z")"));
  // Ten elements: two ids, five null times, then user, model and prompt. The array stops well
  // before parameters, a required field, so it is refused.
  const std::string short_array =
      answer(R"(["6f1e2d3c-4b5a-4968-8776-5a4b3c2d1e0f","d4c3b2a1-0f9e-4d8c-b7a6-958473625140",null,null,null,null,)"
             R"(null,"u-1","qwen","Hello"])");
  // Twelve null hints and the parameters, themselves an array, bring the count to 23 of 24. The
  // one missing slot at the end is the optional execution, so this array is accepted.
  const std::string array_without_execution =
      answer(R"(["6f1e2d3c-4b5a-4968-8776-5a4b3c2d1e0f","d4c3b2a1-0f9e-4d8c-b7a6-958473625140",null,null,null,null,)"
             R"(null,"u-1","qwen","Hello",null,null,null,null,null,null,null,null,null,null,null,null,[0.7,null,64]])");
  // The same 23 elements followed by two nulls make 25. The first null fills execution and the
  // second is one too many, so even a null counts as surplus.
  const std::string long_array =
      answer(R"(["6f1e2d3c-4b5a-4968-8776-5a4b3c2d1e0f","d4c3b2a1-0f9e-4d8c-b7a6-958473625140",null,null,null,null,)"
             R"(null,"u-1","qwen","Hello",null,null,null,null,null,null,null,null,null,null,null,null,[0.7,null,64],)"
             R"(null,null])");
  const std::string expected_minimal = R"({"job":)" + std::string(kMinimalJob) + "}";
  // No job can be said as {}, as {"job":null} or as [null], and each is written back as {}. An
  // empty array is different: it lacks the one slot, so it fails where the empty object passes.
  // The slot count 70000 exceeds the u16 limit of 65535, and the upper-case id comes back in lower
  // case.
  expect_wire_cases({
      {"empty answer", read, "{}", "{}"},
      {"null job", read, R"({"job":null})", "{}"},
      {"minimal job", read, minimal, expected_minimal},
      {"upper-case id", read, upper_id, expected_minimal},
      {"null execution and hints", read, null_execution, expected_minimal},
      {"short parameters array", read, parameters_minimal, expected_minimal},
      {"array job without execution", read, array_without_execution, expected_minimal},
      {"answer as array", read, "[null]", "{}"},
      {"empty answer array", read, "[]",
       "error: invalid length 0, expected struct NodeClaimJobResponse with 1 element"},
      {"no parameters", read, no_parameters, "error: missing field `parameters`"},
      {"id not a UUID", read, bad_id, "error: invalid value"},
      {"slot count beyond u16", read, wide_slots, "error: invalid value"},
      {"negative window", read, negative_window, "error: invalid value"},
      {"unknown execution kind", read, unknown_kind, "error: unknown variant `vision`"},
      {"bad deadline", read, bad_deadline, "error: invalid value"},
      {"short job array", read, short_array, "error: invalid length 10, expected struct NodeJob with 24 elements"},
      {"long job array", read, long_array, "error: invalid length 25, expected struct NodeJob with 24 elements"},
      {"job not a record", read, R"({"job":"x"})", "error: expected struct NodeJob"},
      {"not a record", read, "true", "error: expected struct NodeClaimJobResponse"},
  });
}

TEST(NodeJob, CopiesShareNothing) {
  const std::string payload = test_support::read_fixture("execution/rust_audit.json");
  // Parsing the same text again later gives an independent reference for what the original should
  // still hold.
  const NodeJob original = wire::from_json<NodeJob>(job_with(R"(,"execution":)" + payload));
  NodeJob copy = original;
  // The audit request sits behind a Box inside the variant, so a Box that copied just its pointer
  // would let this change reach the original. std::get throws if the fixture does not describe a
  // Rust audit.
  auto& audit = *std::get<Box<RustAuditExecutionRequest>>(copy.execution->value);
  audit.checks.push_back("extra");
  copy.parameters.stop_sequences = std::vector<std::string>{"\n"};
  // The inequality alone would not reveal shared storage, since the stop sequences differ anyway.
  // The comparison of the original with a fresh parse is what does: a shared audit would now
  // contain the "extra" check.
  EXPECT_NE(copy, original);
  EXPECT_EQ(original, wire::from_json<NodeJob>(job_with(R"(,"execution":)" + payload)));
}

}  // namespace
}  // namespace zarn::models
