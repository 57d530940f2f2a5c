/*
 * Checks how JSON text from a model turns into the worker triage and reviewer structs. Each test
 * passes literal text through wire::from_json and compares fields or whole structs, or hands a
 * table of bad inputs to expect_read_failures with the error kind and message expected for each.
 * Together the cases fix where reading is lenient (absent keys, unknown keys) and where it is
 * strict (wrong types, repeated keys, text after the value).
 */
#include <gtest/gtest.h>

#include "src/rust_audit/model_replies.hpp"
#include "tests/support/wire_testing.hpp"

namespace zarn::rust_audit {
namespace {

using json::ErrorKind;
using test_support::expect_read_failures;
using test_support::FailureCase;
using test_support::read_failure;

// A struct can also be read from an array, by position: two elements fill approval and risk, and
// the fields past the end keep their defaults.
TEST(AuditModelReplies, EmptyObjectsTakeEveryDefault) {
  EXPECT_EQ(wire::from_json<RustWorkerTriageJson>("{}"), RustWorkerTriageJson{});
  EXPECT_EQ(wire::from_json<RustReviewerJson>(" {}\n\n"), RustReviewerJson{});
  EXPECT_EQ(wire::from_json<RustReviewerJson>(R"(["approve","low"])"),
            (RustReviewerJson{"approve", "low", "", {}, {}, std::nullopt}));
}

TEST(AuditModelReplies, WorkerTriageReadsWhatTheModelGives) {
  // The keys "notes" and "extra" match no field and are skipped, nested values included.
  const auto triage = wire::from_json<RustWorkerTriageJson>(
      R"({"diagnosis":"off-by-one in range","confidence":0.8,"patch":null,"notes":{"thinking":[1,null]},)"
      R"("findings":[{"severity":"high","category":"bug","file":"src/lib.rs","line":12,"message":"m",)"
      R"("source":"worker"}],"extra":null})");
  EXPECT_EQ(triage.diagnosis, "off-by-one in range");
  // The float suffix matters: 0.8 as a double is not equal to 0.8f widened, so the comparison
  // would fail.
  EXPECT_EQ(triage.confidence, 0.8f);
  EXPECT_FALSE(triage.patch);
  // Stops the test here on a wrong count, since the next lines index the first finding.
  ASSERT_EQ(triage.findings.size(), 1u);
  EXPECT_EQ(triage.findings[0].line, 12u);
  EXPECT_FALSE(triage.findings[0].suggested_fix);

  // Numbers are not held to 0..1: -3 comes through unchanged. 2.5e-1 is exactly 0.25 in binary, so
  // plain equality works.
  const struct {
    std::string_view confidence;
    std::optional<float> value;
  } confidences[] = {{"1", 1.0f}, {"null", std::nullopt}, {"2.5e-1", 0.25f}, {"-3", -3.0f}};
  for (const auto& c : confidences) {
    EXPECT_EQ(wire::from_json<RustWorkerTriageJson>(R"({"confidence":)" + std::string(c.confidence) + "}").confidence,
              c.value)
        << c.confidence;
  }
}

TEST(AuditModelReplies, RejectsBadReplies) {
  // Defaults stand in for absent keys only: null is refused for diagnosis and findings, though
  // patch and confidence take it. A repeated key fails even when both values agree. In the last
  // row the first four elements fit their fields, so the fifth alone causes the error.
  const FailureCase triage_cases[] = {
      {R"({"confidence":"0.8"})", ErrorKind::WrongType, "invalid type: string \"0.8\", expected f32"},
      {R"({"diagnosis":null})", ErrorKind::WrongType, "invalid type: null, expected a string"},
      {R"({"findings":null})", ErrorKind::WrongType, "invalid type: null, expected a sequence"},
      {R"({"findings":[{"severity":"s","category":"c","file":"f","message":"m"}]})", ErrorKind::MissingField,
       "missing field `source`"},
      {R"({"findings":["src/lib.rs"]})", ErrorKind::WrongType,
       "invalid type: string \"src/lib.rs\", expected struct RustAuditFinding"},
      {R"({"diagnosis":"a","diagnosis":"a"})", ErrorKind::DuplicateField, "duplicate field `diagnosis`"},
      {R"({"diagnosis":"a"} {"diagnosis":"b"})", ErrorKind::TrailingCharacters, "trailing characters"},
      {R"({"diagnosis":"a"} That is my answer.)", ErrorKind::TrailingCharacters, "trailing characters"},
      {R"("the build fails")", ErrorKind::WrongType,
       "invalid type: string \"the build fails\", expected struct RustWorkerTriageJson"},
      {R"(["d",null,null,[],1])", ErrorKind::InvalidLength,
       "invalid length 5, expected struct RustWorkerTriageJson with 4 elements"},
  };
  expect_read_failures<RustWorkerTriageJson>(triage_cases);

  const FailureCase review_cases[] = {
      {R"({"required_changes":["a",1]})", ErrorKind::WrongType, "invalid type: integer `1`, expected a string"},
      {R"({"suggested_tests":null})", ErrorKind::WrongType, "invalid type: null, expected a sequence"},
      {R"({"approval":true})", ErrorKind::WrongType, "invalid type: boolean `true`, expected a string"},
      {R"({"risk":"low","risk":"low"})", ErrorKind::DuplicateField, "duplicate field `risk`"},
      {"42", ErrorKind::WrongType, "invalid type: integer `42`, expected struct RustReviewerJson"},
  };
  expect_read_failures<RustReviewerJson>(review_cases);
}

// Approval and risk are plain strings here: case and spaces survive, and code that compares them
// must allow for that.
TEST(AuditModelReplies, ReviewerReplyKeepsItsWordsAsGiven) {
  const auto review = wire::from_json<RustReviewerJson>(
      R"({"approval":"Request Changes","risk":"CRITICAL","summary":"s","required_changes":["add test"],)"
      R"("confidence":0.9,"comments":[{"line":3}]})");
  EXPECT_EQ(review, (RustReviewerJson{"Request Changes", "CRITICAL", "s", {"add test"}, {}, 0.9f}));
}

}  // namespace
}  // namespace zarn::rust_audit
