/*
 * Pins the JSON written for InferenceExecutionResult and its alternatives, and the reading of
 * RustAuditFinding. Results are built by hand and passed to wire::to_json; wrapping one in the
 * union puts `kind` in front, while writing an alternative on its own leaves the tag out. Optional
 * members without a value disappear from the text, and floats that are not finite become null. The
 * full audit result ties the forms together: its pretty text must equal a fixture, and its compact
 * text must hold the same members plus the tag.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/models/execution_result.hpp"
#include "tests/support/wire_testing.hpp"

namespace zarn::models {
namespace {

using json::ErrorKind;
using test_support::expect_read_failures;
using test_support::FailureCase;
using test_support::read_failure;
using test_support::read_fixture;

// JSON has no spelling for NaN or infinity, so these two drive the null cases. NaN is not even
// equal to itself, which is one reason to compare the written text and not the values.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Builds the value behind the report fixture, with optional members both set and unset. A change
// to any value here needs the same change in execution/rust_audit_report.json.
RustAuditExecutionResult full_audit_result() {
  RustAuditExecutionResult r;
  r.job_id = "6f1c2a9e-0d4b-4c1e-9a57-3b8e2f4d1c10";
  r.status = "repaired";
  r.risk = "medium";
  r.summary = "1 of 3 checks failed; repaired in 1 attempt";
  // The fifth value, "large diff", is optional: the minimal result below writes its pipeline
  // without a member between `repair_application` and `checks_verified_after_repair`.
  r.pipeline = {true, true, 1, "applied", "large diff", true};
  const RustAuditCommandResult failing{"test", "cargo test --workspace --locked", "failed", 101, 5321,
                                       "thread 'arith::add' panicked", "test_log_1"};
  r.checks = {{"fmt", "cargo fmt --all -- --check", "passed", 0, 412, "", std::nullopt}};
  r.original_checks = {failing};
  // The last value is an optional text, absent for the attempt that applied and set for the one
  // that did not.
  r.repair_attempts = {{1, true, true, "subtraction used in add", std::nullopt},
                       {2, false, false, "no change needed", "patch did not apply"}};
  r.repair_patch = "--- a/src/lib.rs\n+++ b/src/lib.rs\n";
  // The fourth value is absent for the timed-out command and -9 for the killed one, so the writer
  // meets both a missing and a negative number there.
  r.checks_after_repair = {{"test", "cargo test --workspace --locked", "timed_out", std::nullopt, 600000, "", std::nullopt},
                           {"kill", "cargo run", "killed", -9, 3, "", std::nullopt}};
  r.findings = {{"high", "correctness", "src/lib.rs", 0, "add subtracts", "use +", "worker"},
                {"low", "style", "src/main.rs", std::nullopt, "long line", std::nullopt, "clippy"}};
  r.review = RustAuditReviewResult{"approve", "low", "fix is minimal", {}, {"add overflow test"}, 0.5f};
  r.root_cause = "operator typo";
  r.likely_files = {"src/lib.rs"};
  r.suggested_patch = "+a + b";
  r.confidence = 0.85f;
  r.next_steps = {"merge"};
  RustAuditDependencyReport deps;
  deps.files = {"Cargo.toml"};
  deps.file_hashes_before = {{"Cargo.toml", "aa"}, {"Cargo.lock", "bb"}};
  deps.file_hashes_after = {{"Cargo.toml", "aa"}};
  r.dependency_report = deps;
  r.artifacts = {"test_log_1"};
  r.artifact_payloads = {{"test_log_1", "running 3 tests\n"}};
  // Written as audit_runs 1, repair_attempts 2, large_reviews 1 and sandbox_seconds 42. The counts
  // are stored, not derived from one another: the pipeline above says 1 repair attempt where this
  // says 2.
  r.billing = RustAuditBillingMetadata{1, 2, 1, 42};
  return r;
}

TEST(ExecutionResult, ChatResultWritesOnlyWhatItHas) {
  // The arguments are a string that happens to contain JSON, so they are written as a quoted
  // string with inner quotes escaped, not as a nested object.
  const ChatToolCall call{"call_1", ChatToolType::Function, {"read_file", R"({"path":"a.rs"})"}};
  // An empty list of tool calls is still a value and is written as []; only nullopt drops the
  // member. With both members unset, just the tag remains.
  const struct {
    ChatExecutionResult result;
    std::string_view json;
  } cases[] = {
      {{"Hello", std::nullopt}, R"({"kind":"chat","content":"Hello"})"},
      {{std::nullopt, std::vector{call}},
       R"({"kind":"chat","tool_calls":[{"id":"call_1","type":"function","function":{"name":"read_file",)"
       R"("arguments":"{\"path\":\"a.rs\"}"}}]})"},
      {{std::nullopt, std::vector<ChatToolCall>{}}, R"({"kind":"chat","tool_calls":[]})"},
      {{std::nullopt, std::nullopt}, R"({"kind":"chat"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(wire::to_json(InferenceExecutionResult{c.result}), c.json);
}

TEST(ExecutionResult, EmbeddingsWriteNonFiniteValuesAsNull) {
  // Null takes the place of a non-finite number, so the vector keeps its length and the other
  // numbers their positions. -1.0 keeps its fraction, and 1e-7f is written in its shortest form;
  // widened to double first, it would show extra digits.
  EXPECT_EQ(wire::to_json(InferenceExecutionResult{EmbeddingsExecutionResult{{{0.25f, -1.0f, kNaN}, {1e-7f, kInfinity}}}}),
            R"({"kind":"embeddings","embeddings":[[0.25,-1.0,null],[1e-7,null]]})");
  EXPECT_EQ(wire::to_json(InferenceExecutionResult{EmbeddingsExecutionResult{}}), R"({"kind":"embeddings","embeddings":[]})");
}

TEST(ExecutionResult, OpenClawResultLeavesOutAbsentPathAndEmptyToolOutputs) {
  // The id is given in upper case and expected in lower case, because it is stored parsed and
  // formatted anew. The star relies on the parse having succeeded.
  OpenClawExecutionResult result{"Done.", *Uuid::parse("3F2504E0-4F89-41D3-9A0C-0305E82C3301"),
                                 OpenClawRuntimeStatus::Ready, std::nullopt, {}};
  EXPECT_EQ(wire::to_json(InferenceExecutionResult{result}),
            R"({"kind":"open_claw","content":"Done.","runtime_id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301",)"
            R"("status":"ready"})");
  // The same object is reused with the optional parts filled in, so the two expected texts differ
  // only by the members set from here on.
  result.status = OpenClawRuntimeStatus::Unavailable;
  result.workspace_path = "/srv/openclaw/workspaces/3f2504e0";
  // The third value is the optional arguments text: t1 has none and loses the member, t2 has it
  // written as an escaped string. The line break in t2's output must come out as the escape \n.
  result.tool_outputs = {{"t1", "write_file", std::nullopt, "complete", "status: success"},
                         {"t2", "run", R"({"cmd":"ls"})", "error", "status: failed\nno such dir"}};
  EXPECT_EQ(wire::to_json(InferenceExecutionResult{result}),
            R"({"kind":"open_claw","content":"Done.","runtime_id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301",)"
            R"("status":"unavailable","workspace_path":"/srv/openclaw/workspaces/3f2504e0","tool_outputs":[)"
            R"({"id":"t1","name":"write_file","status":"complete","output":"status: success"},)"
            R"({"id":"t2","name":"run","arguments":"{\"cmd\":\"ls\"}","status":"error",)"
            R"("output":"status: failed\nno such dir"}]})");
}

TEST(ExecutionResult, MinimalAuditResultHasItsThirteenMembersAfterTheTag) {
  // Only the four leading texts are set. The lists in the expected text are written even when
  // empty, whereas unset members such as `review`, `billing` and the artifact payloads do not
  // appear.
  RustAuditExecutionResult result;
  result.job_id = "j";
  result.status = "passed";
  result.risk = "low";
  result.summary = "s";
  EXPECT_EQ(wire::to_json(InferenceExecutionResult{Box<RustAuditExecutionResult>(result)}),
            R"({"kind":"rust_audit","job_id":"j","status":"passed","risk":"low","summary":"s",)"
            R"("pipeline":{"small_model_used":false,"large_model_used":false,"repair_attempts":0,)"
            R"("repair_application":"","checks_verified_after_repair":false},"checks":[],"original_checks":[],)"
            R"("repair_attempts":[],"checks_after_repair":[],"findings":[],"likely_files":[],"next_steps":[],)"
            R"("artifacts":[]})");
  // A confidence that is set but not finite is written as null, unlike an unset one, which is left
  // out above. The tail checked next also fixes its place between `likely_files` and `next_steps`.
  result.confidence = kNaN;
  EXPECT_TRUE(wire::to_json(result).ends_with(R"("likely_files":[],"confidence":null,"next_steps":[],"artifacts":[]})"));
}

TEST(ExecutionResult, FullAuditResultCompactAndPretty) {
  const auto result = full_audit_result();
  const std::string compact = wire::to_json(InferenceExecutionResult{Box<RustAuditExecutionResult>(result)});
  const std::string pretty = wire::to_json_pretty(result);
  // The fixture file ends with a line break that the writer does not produce, so one is added
  // before comparing.
  EXPECT_EQ(pretty + "\n", read_fixture("execution/rust_audit_report.json"));
  // The same members in both forms; the compact one is tagged.
  auto tagged = nlohmann::json::parse(pretty);
  // The pretty text was written from the bare result and has no tag, so it is added by hand before
  // the two are compared.
  tagged["kind"] = "rust_audit";
  // Parsed objects compare equal whatever the order of their keys, so the text checks that follow
  // are needed to pin the tag at the front and `billing` at the end.
  EXPECT_EQ(nlohmann::json::parse(compact), tagged);
  EXPECT_TRUE(compact.starts_with(R"({"kind":"rust_audit","job_id":)"));
  // `repair_attempts` is also a number inside `pipeline` and `billing`; the `[{` singles out the
  // list.
  EXPECT_NE(compact.find(R"("repair_attempts":[{)"), std::string::npos);
  EXPECT_TRUE(compact.ends_with(R"("billing":{"audit_runs":1,"repair_attempts":2,"large_reviews":1,"sandbox_seconds":42}})"));
}

TEST(ExecutionResult, ReviewConfidenceIsNullWhenNotFinite) {
  // The confidence of a review is a plain float and not finite here, so the member stays, as null.
  // The empty list of suggested tests is written too.
  RustAuditReviewResult review{"request_changes", "high", "s", {"a"}, {}, kInfinity};
  EXPECT_EQ(wire::to_json(review),
            R"({"approval":"request_changes","risk":"high","summary":"s","required_changes":["a"],)"
            R"("suggested_tests":[],"confidence":null})");
}

TEST(ExecutionResult, FinishReasonsAreWrittenAsWireStrings) {
  // The expected texts include the quotes, since a lone enumerator is written as a complete JSON
  // string. Nothing ties this table to the enumeration, so a new enumerator needs a row added by
  // hand.
  const std::pair<InferenceFinishReason, std::string_view> cases[] = {
      {InferenceFinishReason::Stop, R"("stop")"},
      {InferenceFinishReason::Length, R"("length")"},
      {InferenceFinishReason::ToolCalls, R"("tool_calls")"},
      {InferenceFinishReason::ContentFilter, R"("content_filter")"},
      {InferenceFinishReason::FunctionCall, R"("function_call")"},
  };
  for (const auto& [reason, text] : cases) EXPECT_EQ(wire::to_json(reason), text);
}

TEST(RustAuditFinding, ReadsWithOptionalLineAndFix) {
  // The sixth value, the fix, is unset. The object below omits it and carries an unknown
  // `confidence`, which the reader must skip.
  const RustAuditFinding expected{"medium", "safety", "src/ffi.rs", 12, "unchecked pointer", std::nullopt, "worker"};
  EXPECT_EQ(wire::from_json<RustAuditFinding>(
                R"({"severity":"medium","category":"safety","file":"src/ffi.rs","line":12,)"
                R"("message":"unchecked pointer","source":"worker","confidence":0.9})"),
            expected);
  // In array form position decides the member, so the missing fix needs an explicit null to keep
  // "worker" in the seventh place.
  EXPECT_EQ(wire::from_json<RustAuditFinding>(
                R"(["medium","safety","src/ffi.rs",12,"unchecked pointer",null,"worker"])"),
            expected);
  const auto without_line = wire::from_json<RustAuditFinding>(
      R"({"severity":"s","category":"c","file":"f","line":null,"message":"m","source":"x"})");
  EXPECT_FALSE(without_line.line);
}

TEST(RustAuditFinding, RejectsBadFindings) {
  // The object is left open on purpose: each case using it appends further members and the closing
  // brace. Closed at once, it lacks only `source`.
  const std::string head = R"({"severity":"s","category":"c","file":"f","message":"m")";
  // 4294967296 is 2^32, one more than a u32 can hold, so it fails as a value, like -1, while 1.5
  // and "12" fail as types. The six-element array is refused for its length, with the count of
  // seven in the message.
  const FailureCase cases[] = {
      {head + "}", ErrorKind::MissingField, "missing field `source`"},
      {head + R"(,"source":"x","line":-1})", ErrorKind::InvalidValue, "invalid value: integer `-1`, expected u32"},
      {head + R"(,"source":"x","line":1.5})", ErrorKind::WrongType, "invalid type: floating point `1.5`, expected u32"},
      {head + R"(,"source":"x","line":"12"})", ErrorKind::WrongType, "invalid type: string \"12\", expected u32"},
      {head + R"(,"source":"x","line":4294967296})", ErrorKind::InvalidValue,
       "invalid value: integer `4294967296`, expected u32"},
      {head + R"(,"source":null})", ErrorKind::WrongType, "invalid type: null, expected a string"},
      {head + R"(,"source":"x","file":"g"})", ErrorKind::DuplicateField, "duplicate field `file`"},
      {R"(["s","c","f",null,"m",null])", ErrorKind::InvalidLength,
       "invalid length 6, expected struct RustAuditFinding with 7 elements"},
      {"[]", ErrorKind::InvalidLength, "invalid length 0, expected struct RustAuditFinding with 7 elements"},
      {"7", ErrorKind::WrongType, "invalid type: integer `7`, expected struct RustAuditFinding"},
  };
  expect_read_failures<RustAuditFinding>(cases);
}

}  // namespace
}  // namespace zarn::models
