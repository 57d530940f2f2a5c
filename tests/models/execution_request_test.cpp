/*
 * Checks how JSON job payloads become an InferenceExecutionRequest, a union whose `kind` member
 * decides which alternative `value` holds. Successful reads go through read_payload, on a fixture
 * or a short literal, and std::get or std::holds_alternative then opens the result. std::get
 * throws on the wrong alternative, so the choice made from the tag is tested even where only
 * members are compared. The rust_audit and open_claw alternatives sit in a Box and need one more
 * dereference. Refused inputs are listed with error kind and message, which makes the wording part
 * of the contract.
 */
#include <gtest/gtest.h>

#include "core/models/execution_request.hpp"
#include "tests/support/wire_testing.hpp"

namespace zarn::models {
namespace {

using json::ErrorKind;
using test_support::expect_read_failures;
using test_support::FailureCase;
using test_support::read_failure;
using test_support::read_fixture;

// Fixes the type to the union, so the tests go through the choice by tag rather than the reader of
// a single payload struct.
InferenceExecutionRequest read_payload(std::string_view text) { return wire::from_json<InferenceExecutionRequest>(text); }

// A prompt request has no elements of its own (the failure table below expects "with 0 elements"),
// so the held alternative is all there is to check.
TEST(ExecutionRequestFixtures, PromptPayloadIgnoresEveryOtherMember) {
  const auto request = read_payload(read_fixture("execution/prompt.json"));
  EXPECT_TRUE(std::holds_alternative<PromptExecutionRequest>(request.value));
}

TEST(ExecutionRequestFixtures, ChatPayloadIsReadWholeWithTheTagLast) {
  const auto request = read_payload(read_fixture("execution/chat.json"));
  // The reference points into request, so request must stay a named local. In the text below, a
  // tool call's `arguments` remains a string with escaped quotes, while a tool's `parameters` is a
  // real JSON value and is written as an object.
  const auto& chat = std::get<ChatExecutionRequest>(request.value);
  // Written back: content parts joined, unknown keys dropped, JSON values with sorted keys.
  EXPECT_EQ(
      wire::to_json(chat),
      R"({"messages":[{"role":"system","content":"You are a careful assistant. Answer in English."},)"
      R"({"role":"user","content":"What is the weather in Zürich tomorrow?"},)"
      R"({"role":"assistant","content":"","tool_calls":[{"id":"call_7f3a","type":"function","function":)"
      R"({"name":"get_weather","arguments":"{\"city\":\"Zürich\",\"day\":\"tomorrow\"}"}}]},)"
      R"({"role":"tool","content":"{\"forecast\":\"light rain\",\"high_c\":14}","tool_call_id":"call_7f3a"},)"
      R"({"role":"developer","content":"Keep the answer under 40 words."}],)"
      R"("tools":[{"type":"function","function":{"name":"get_weather","description":"Weather forecast for a city",)"
      R"("parameters":{"properties":{"city":{"type":"string"},"day":{"type":"string"}},"required":["city"],)"
      R"("type":"object"}}},{"type":"function","function":{"name":"list_cities"}}],)"
      R"("tool_choice":{"type":"function","function":{"name":"get_weather"}},"parallel_tool_calls":true,)"
      R"("response_format":{"json_schema":{"name":"answer","schema":{"properties":{"text":{"type":"string"}},)"
      R"("type":"object"}},"type":"json_schema"}})");
}

TEST(ExecutionRequestFixtures, EmbeddingsPayload) {
  const auto request = read_payload(read_fixture("execution/embeddings.json"));
  // The empty third input must keep its place in the list: three inputs in, three out.
  EXPECT_EQ(std::get<EmbeddingsExecutionRequest>(request.value),
            (EmbeddingsExecutionRequest{{"search_document: The node agent runs jobs on local models.",
                                         "search_query: which agent runs local models?", ""},
                                        768}));
}

TEST(ExecutionRequestFixtures, RustAuditPayload) {
  const auto request = read_payload(read_fixture("execution/rust_audit.json"));
  // Starts from the defaults and sets only what should differ. The final comparison covers the
  // whole struct, so a payload value landing in a member not set here also shows up.
  RustAuditExecutionRequest expected;
  expected.endpoint = RustAuditEndpointType::AuditRepair;
  expected.repo_visibility = "public";
  // The value is an artifact reference (id, hash, size), not base64 text as the member name
  // suggests.
  expected.input_artifacts.repo_archive_base64 =
      RustAuditArtifactRef{"art_repo_01HZX3", "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", 482113};
  expected.input_artifacts.ci_log =
      RustAuditArtifactRef{"art_log_01HZX4", "2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae", 90211};
  expected.diff =
      "--- a/src/lib.rs\n+++ b/src/lib.rs\n@@ -1,3 +1,3 @@\n-pub fn add(a: u32, b: u32) -> u32 { a - b }\n"
      "+pub fn add(a: u32, b: u32) -> u32 { a + b }\n";
  expected.checks = {"fmt", "clippy", "test"};
  // The braced values here and in the next lines follow the declaration order of the members.
  // Swapping two members of the same type, such as the last two flags of repair, would still
  // compile but change what is expected.
  expected.cargo = {false, "calc-core", {"serde", "std"}, true, "arith::", 600};
  expected.repair = {true, 2, "minimal_patch", false, false};
  expected.review = {RustAuditModelPolicy::LargeReview, {"unsafe", "error handling"}, 20};
  expected.options.cargo_cache_policy = "shared_cache";
  expected.options.cargo_locked = true;
  expected.options.return_logs = true;
  expected.options.propose_patch = true;
  expected.worker_model = "qwen2.5-coder-7b-instruct";
  expected.reviewer_model = "qwen2.5-coder-32b-instruct";
  // 0.55 has no exact binary form; the f suffix picks the nearest single-precision value, which is
  // the one the number read has to match.
  expected.thresholds = {150, 0.55f, 2};
  // std::get yields the Box and the star opens it, so the structs themselves are compared.
  EXPECT_EQ(*std::get<Box<RustAuditExecutionRequest>>(request.value), expected);
}

TEST(ExecutionRequestFixtures, OpenClawPayloadTakesUnitObjectsForItsEnumerations) {
  const auto request = read_payload(read_fixture("execution/open_claw.json"));
  const auto& open_claw = *std::get<Box<OpenClawExecutionRequest>>(request.value);
  EXPECT_EQ(open_claw.openclaw_session_id, "ocs_2bd61c0e");
  // The id is parsed into its own type, so it is compared through its text form.
  EXPECT_EQ(open_claw.runtime_id.to_string(), "3f2504e0-4f89-41d3-9a0c-0305e82c3301");
  EXPECT_EQ(open_claw.user_id_hash, "b5bb9d8014a0f9b1d61e21e796d78dccdf1352f23cd32812f4850b878ae4944c");
  // Whatever spelling the payload uses for these three, the reader must deliver plain enumerators.
  EXPECT_EQ(open_claw.runtime_scope, OpenClawRuntimeScope::User);
  EXPECT_EQ(open_claw.runtime_backend, OpenClawRuntimeBackend::PodmanRootless);
  EXPECT_EQ(open_claw.network_profile, OpenClawNetworkProfile::DenyByDefault);
  EXPECT_EQ(open_claw.chat.messages.size(), 2u);
  // at(0) throws if the tool list is empty, so a lost tool fails the test instead of reading past
  // the end.
  EXPECT_EQ(open_claw.chat.tools.at(0).function.name, "write_file");
  EXPECT_EQ(open_claw.chat.tool_choice, ChatToolChoice{ChatToolChoiceMode::Auto});
}

TEST(ExecutionRequest, KindMayStandAnywhereAndPicksThePayload) {
  // With `kind` last, `messages` is met before the alternative is known. A reader that insisted on
  // the tag coming first would fail on the second text.
  EXPECT_EQ(read_payload(R"({"kind":"chat","messages":[]})"), read_payload(R"({"messages":[],"kind":"chat"})"));
  // Held by value because the union is a temporary that is gone after this statement; a reference
  // into it would dangle.
  const auto chat = std::get<ChatExecutionRequest>(read_payload(R"({"kind":"chat","messages":[]})").value);
  // Only `messages` has to be present; the members left out take the values of a default-built
  // request.
  EXPECT_EQ(chat, ChatExecutionRequest{});
  EXPECT_TRUE(std::holds_alternative<PromptExecutionRequest>(read_payload(R"({"kind":"prompt"})").value));
  // A payload may also be an array: the tag first, then the members in order. Below,
  // ["embeddings",["a"],3] gives inputs {"a"} and dimensions 3.
  EXPECT_TRUE(std::holds_alternative<PromptExecutionRequest>(read_payload(R"(["prompt"])").value));
  EXPECT_EQ(read_payload(R"(["embeddings",["a"],3])"),
            (InferenceExecutionRequest{EmbeddingsExecutionRequest{{"a"}, 3}}));
}

TEST(ExecutionRequest, EmbeddingsDimensions) {
  // Absent and null both mean no dimensions, but 0 is a present value and must not turn into none.
  // The last case is 2^64 - 1, which a detour through double would round up to 2^64.
  const struct {
    std::string_view text;
    std::optional<std::uint64_t> dimensions;
  } cases[] = {
      {R"({"kind":"embeddings","inputs":["a","b"]})", std::nullopt},
      {R"({"kind":"embeddings","inputs":["a","b"],"dimensions":null})", std::nullopt},
      {R"({"kind":"embeddings","inputs":["a","b"],"dimensions":0})", 0},
      {R"({"kind":"embeddings","inputs":["a","b"],"dimensions":18446744073709551615})", UINT64_MAX},
  };
  for (const auto& c : cases) {
    // The input is streamed after the check so that a failure names the case within the loop.
    EXPECT_EQ(std::get<EmbeddingsExecutionRequest>(read_payload(c.text).value),
              (EmbeddingsExecutionRequest{{"a", "b"}, c.dimensions}))
        << c.text;
  }
  // `inputs` may be empty but not missing; the failure table below refuses a payload without it.
  EXPECT_TRUE(std::get<EmbeddingsExecutionRequest>(read_payload(R"({"kind":"embeddings","inputs":[]})").value)
                  .inputs.empty());
}

TEST(ExecutionRequest, RejectsBadPayloads) {
  // An integer outside the range, such as -1 for u64, is InvalidValue, while 1.5 or "8" is
  // WrongType. Array lengths are counted without the tag, so ["prompt",{}] has length 1 and
  // ["embeddings"] length 0. Repeated keys are refused even when both values are equal, and tags
  // must match in case.
  const FailureCase cases[] = {
      {R"({"messages":[]})", ErrorKind::MissingField, "missing field `kind`"},
      {R"({"kind":"chat","kind":"chat","messages":[]})", ErrorKind::DuplicateField, "duplicate field `kind`"},
      {R"({"kind":"Chat","messages":[]})", ErrorKind::UnknownVariant,
       "unknown variant `Chat`, expected one of `prompt`, `chat`, `embeddings`, `rust_audit`, `open_claw`"},
      {R"({"kind":1})", ErrorKind::WrongType, "invalid type: integer `1`, expected variant identifier"},
      {R"("chat")", ErrorKind::WrongType,
       "invalid type: string \"chat\", expected internally tagged enum InferenceExecutionRequest"},
      {"null", ErrorKind::WrongType, "invalid type: null, expected internally tagged enum InferenceExecutionRequest"},
      {"[]", ErrorKind::InvalidLength, "invalid length 0, expected internally tagged enum InferenceExecutionRequest"},
      {R"({"kind":"chat"})", ErrorKind::MissingField, "missing field `messages`"},
      {R"(["prompt",{}])", ErrorKind::InvalidLength,
       "invalid length 1, expected struct PromptExecutionRequest with 0 elements"},
      {R"({"kind":"embeddings"})", ErrorKind::MissingField, "missing field `inputs`"},
      {R"({"kind":"embeddings","inputs":["a",1]})", ErrorKind::WrongType, "invalid type: integer `1`, expected a string"},
      {R"({"kind":"embeddings","inputs":[],"dimensions":1.5})", ErrorKind::WrongType,
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"kind":"embeddings","inputs":[],"dimensions":-1})", ErrorKind::InvalidValue,
       "invalid value: integer `-1`, expected u64"},
      {R"({"kind":"embeddings","inputs":[],"dimensions":"8"})", ErrorKind::WrongType,
       "invalid type: string \"8\", expected u64"},
      {R"({"kind":"embeddings","inputs":[],"inputs":[]})", ErrorKind::DuplicateField, "duplicate field `inputs`"},
      {R"(["embeddings"])", ErrorKind::InvalidLength,
       "invalid length 0, expected struct EmbeddingsExecutionRequest with 2 elements"},
      {R"({"kind":"embeddings","inputs":7})", ErrorKind::WrongType, "invalid type: integer `7`, expected a sequence"},
      {R"({"kind":"rust_audit","endpoint":"audit","worker_model":"w"})", ErrorKind::MissingField,
       "missing field `reviewer_model`"},
      {R"({"kind":"open_claw","chat":{"messages":[]},"openclaw_session_id":"s"})", ErrorKind::MissingField,
       "missing field `runtime_id`"},
      {R"({"kind":"chat","messages":[{"role":"user","content":[{"type":"image_url"}]}]})", ErrorKind::InvalidValue,
       "unsupported chat message content part type 'image_url'; only text parts are supported"},
  };
  expect_read_failures<InferenceExecutionRequest>(cases);
  // Read directly, the struct involves no tag, so the message names the struct rather than the
  // internally tagged enum.
  EXPECT_EQ(read_failure<EmbeddingsExecutionRequest>("1").message,
            "invalid type: integer `1`, expected struct EmbeddingsExecutionRequest");
}

TEST(ExecutionRequest, CopiesShareNothing) {
  const auto original = read_payload(read_fixture("execution/rust_audit.json"));
  // The payload lives behind a Box, so copying the union has to copy what the Box holds and not
  // merely point at it.
  auto copy = original;
  auto& audit = *std::get<Box<RustAuditExecutionRequest>>(copy.value);
  audit.checks.push_back("miri");
  audit.input_artifacts.ci_log.reset();
  *audit.diff += "+more\n";
  // The original is const, so it could change only through storage shared with the copy. A fresh
  // read of the same fixture gives the untouched value to compare with.
  EXPECT_EQ(original, read_payload(read_fixture("execution/rust_audit.json")));
  // Makes sure the edits really reached the copy; without this, edits that went nowhere would pass
  // too.
  EXPECT_NE(copy, original);
}

TEST(ExecutionRequest, TextsKeepNulBytesForLaterChecks) {
  const auto request = read_payload(
      R"({"kind":"rust_audit","endpoint":"audit","worker_model":"w\u0000x","reviewer_model":"r",)"
      R"("input_artifacts":{"ci_log":{"artifact_id":"../a\u0000b","sha256":"00","bytes":1}}})");
  const auto& audit = *std::get<Box<RustAuditExecutionRequest>>(request.value);
  // The explicit length is needed: built from the bare literal, the view would stop at the NUL and
  // hold only "w". The three bytes are w, NUL and x.
  EXPECT_EQ(audit.worker_model, std::string_view("w\0x", 3));
  // Six bytes: two dots, a slash, a, NUL and b. Reading keeps the text as it stands, path
  // characters included.
  EXPECT_EQ(audit.input_artifacts.ci_log->artifact_id, std::string_view("../a\0b", 6));
}

}  // namespace
}  // namespace zarn::models
