/*
 * Pins how a RustAuditExecutionRequest is read from JSON, from a request with just three members
 * to the full positional form. Most tests call read_audit_request, which adds members to a fixed
 * required set, and then compare against explicit defaults or against another parsed request.
 * Nested records are compared as whole aggregates, so a changed default in any of their fields
 * shows up. The failing inputs check the error kind and message, including that a type error names
 * the record it occurred in.
 */
#include <gtest/gtest.h>

#include "core/models/rust_audit_request.hpp"
#include "tests/support/wire_testing.hpp"

namespace zarn::models {
namespace {

using json::ErrorKind;
using test_support::expect_read_failures;
using test_support::FailureCase;
using test_support::read_failure;

// Members without braces or a trailing comma, so they can be closed as they are or extended. The
// endpoint is fixed to `audit`; a test that needs another one must write its own object or change
// the parsed result.
constexpr std::string_view kRequiredAuditFields = R"("endpoint":"audit","worker_model":"w","reviewer_model":"r")";

// Reads with the default options. Extra members come after the required ones, so repeating one of
// those is a duplicate and does not replace it.
RustAuditExecutionRequest read_audit_request(std::string_view extra_members) {
  std::string text = "{" + std::string(kRequiredAuditFields);
  if (!extra_members.empty()) text += "," + std::string(extra_members);
  return wire::from_json<RustAuditExecutionRequest>(text + "}");
}

TEST(RustAuditRequest, MinimalRequestTakesEveryDefault) {
  const auto request = read_audit_request("");
  EXPECT_EQ(request.endpoint, RustAuditEndpointType::Audit);
  EXPECT_EQ(request.repo_archive_base64, "");
  EXPECT_EQ(request.repo_visibility, "private");
  EXPECT_EQ(request.input_artifacts, (RustAuditInputArtifacts{std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_FALSE(request.diff);
  EXPECT_TRUE(request.checks.empty());
  EXPECT_FALSE(request.failed_command);
  EXPECT_FALSE(request.ci_log);
  EXPECT_EQ(request.worker_model, "w");
  EXPECT_EQ(request.reviewer_model, "r");

  // These aggregates list their values by position, so reordering the struct's fields changes what
  // each value is compared with.
  EXPECT_EQ(request.cargo, (RustAuditCargoOptions{true, std::nullopt, {}, false, std::nullopt, std::nullopt}));
  EXPECT_EQ(request.repair, (RustAuditRepairOptions{true, std::nullopt, std::nullopt, false, false}));
  EXPECT_EQ(request.review, (RustAuditReviewOptions{RustAuditModelPolicy::Auto, {}, std::nullopt}));
  // Four text defaults are followed by six flags, of which only the third starts out true.
  EXPECT_EQ(request.options, (RustAuditRequestOptions{"disabled", "best_effort", "any_capable", "isolated", false,
                                                      false, true, false, false, false}));
  // Exact float comparison works here because both sides hold the float nearest to 0.7; writing a
  // double 0.7 in the expected value would not express the same number.
  EXPECT_EQ(request.thresholds, (RustAuditRouterThresholds{300, 0.7f, 3}));
}

TEST(RustAuditRequest, EmptyNestedObjectsEqualAbsentOnes) {
  const auto absent = read_audit_request("");
  // An empty object fills each nested field with its default, so a present but empty record cannot
  // be told apart from a missing one.
  EXPECT_EQ(read_audit_request(R"("input_artifacts":{},"cargo":{},"repair":{},"review":{},"options":{},"thresholds":{})"),
            absent);
  // The inner null is allowed because a single artifact is optional, whereas `input_artifacts`
  // itself may not be null, as the null test below shows.
  EXPECT_EQ(read_audit_request(R"("input_artifacts":{"ci_log":null})"), absent);
}

TEST(RustAuditRequest, EachAbsentOptionTextTakesItsOwnDefault) {
  // Giving one text and one flag must leave the other eight options at their defaults: the result
  // differs from the full default set only in its first and last values.
  const auto request = read_audit_request(R"("options":{"network":"egress_allowlist","propose_patch":true})");
  EXPECT_EQ(request.options, (RustAuditRequestOptions{"egress_allowlist", "best_effort", "any_capable", "isolated",
                                                      false, false, true, false, false, true}));
}

TEST(RustAuditRequest, NullIsNoneOnlyForOptionalFields) {
  // Covers optional fields at the top level and inside cargo, repair and review. The whole request
  // must equal the minimal one, so null has exactly the effect of leaving the key out.
  const auto request = read_audit_request(
      R"("diff":null,"failed_command":null,"ci_log":null,"cargo":{"package":null,"test_filter":null,)"
      R"("timeout_seconds":null},"repair":{"max_attempts":null,"strategy":null},"review":{"max_findings":null})");
  EXPECT_EQ(request, read_audit_request(""));

  // These members have defaults but are not optional, so they may be absent but not null. The list
  // mixes whole records, a list, texts and a flag.
  for (const std::string_view member :
       {R"("cargo":null)", R"("options":null)", R"("thresholds":null)", R"("checks":null)",
        R"("repo_visibility":null)", R"("input_artifacts":null)", R"("repair":{"enabled":null})",
        R"("options":{"network":null})", R"("review":{"focus":null})"}) {
    const auto failure = read_failure<RustAuditExecutionRequest>("{" + std::string(kRequiredAuditFields) + "," +
                                                                 std::string(member) + "}");
    EXPECT_EQ(failure.kind, ErrorKind::WrongType) << member;
    // Only the beginning is compared, since the expected type named at the end differs from member
    // to member. The member is streamed so that a failure says which one it was.
    EXPECT_TRUE(failure.message.starts_with("invalid type: null")) << member;
  }
}

TEST(RustAuditRequest, RejectsBadValues) {
  // A number of the right kind but out of range, -1 for a u64, is an invalid value, while 2.5 is a
  // wrong type. A null still counts as an occurrence, so `diff` given as null and then as text is
  // a duplicate. Arrays fail in both directions: four thresholds exceed three fields, and two
  // artifact values fall short of three required ones.
  const FailureCase cases[] = {
      {R"({"worker_model":"w","reviewer_model":"r"})", ErrorKind::MissingField, "missing field `endpoint`"},
      {R"({"endpoint":"audit"})", ErrorKind::MissingField, "missing field `worker_model`"},
      {R"({"endpoint":"audit","worker_model":"w"})", ErrorKind::MissingField, "missing field `reviewer_model`"},
      {"{" + std::string(kRequiredAuditFields) + R"(,"cargo":{"workspace":"true"}})", ErrorKind::WrongType,
       "invalid type: string \"true\", expected a boolean"},
      {"{" + std::string(kRequiredAuditFields) + R"(,"repair":{"max_attempts":-1}})", ErrorKind::InvalidValue,
       "invalid value: integer `-1`, expected u64"},
      {"{" + std::string(kRequiredAuditFields) + R"(,"repair":{"max_attempts":2.5}})", ErrorKind::WrongType,
       "invalid type: floating point `2.5`, expected u64"},
      {"{" + std::string(kRequiredAuditFields) + R"(,"review":{"model_policy":"Large_Review"}})", ErrorKind::UnknownVariant,
       "unknown variant `Large_Review`, expected one of `small_only`, `large_review`, `auto`"},
      {R"({"endpoint":"fix","worker_model":"w","reviewer_model":"r"})", ErrorKind::UnknownVariant,
       "unknown variant `fix`, expected one of `audit`, `audit_repair`, `ci_diagnose`"},
      {"{" + std::string(kRequiredAuditFields) + R"(,"diff":null,"diff":"x"})", ErrorKind::DuplicateField,
       "duplicate field `diff`"},
      {"{" + std::string(kRequiredAuditFields) + R"(,"input_artifacts":{"ci_log":{"artifact_id":"a","sha256":"b"}}})",
       ErrorKind::MissingField, "missing field `bytes`"},
      {"{" + std::string(kRequiredAuditFields) + R"(,"checks":["fmt",1]})", ErrorKind::WrongType,
       "invalid type: integer `1`, expected a string"},
      {"{" + std::string(kRequiredAuditFields) + R"(,"thresholds":[1,2,3,4]})", ErrorKind::InvalidLength,
       "invalid length 4, expected struct RustAuditRouterThresholds with 3 elements"},
      {"{" + std::string(kRequiredAuditFields) + R"(,"input_artifacts":{"original_diff":["a","b"]}})", ErrorKind::InvalidLength,
       "invalid length 2, expected struct RustAuditArtifactRef with 3 elements"},
      {R"(["audit"])", ErrorKind::InvalidLength, "invalid length 1, expected struct RustAuditExecutionRequest with 15 elements"},
  };
  expect_read_failures<RustAuditExecutionRequest>(cases);
}

TEST(RustAuditRequest, NamesEveryRecordInItsTypeErrors) {
  // Each row puts the number 1 where a record belongs and gives the struct name that must appear
  // in the message. The `ci_log` row goes one level deeper, so the error has to name the inner
  // record and not the one around it.
  const struct {
    std::string_view member;
    std::string_view record;
  } cases[] = {
      {R"("input_artifacts":1)", "RustAuditInputArtifacts"},
      {R"("input_artifacts":{"ci_log":1})", "RustAuditArtifactRef"},
      {R"("cargo":1)", "RustAuditCargoOptions"},
      {R"("repair":1)", "RustAuditRepairOptions"},
      {R"("review":1)", "RustAuditReviewOptions"},
      {R"("options":1)", "RustAuditRequestOptions"},
      {R"("thresholds":1)", "RustAuditRouterThresholds"},
  };
  for (const auto& c : cases) {
    const auto failure =
        read_failure<RustAuditExecutionRequest>("{" + std::string(kRequiredAuditFields) + "," + std::string(c.member) + "}");
    EXPECT_EQ(failure.message, "invalid type: integer `1`, expected struct " + std::string(c.record));
  }
  // The same rule holds for the outermost record, where there is no member around the number.
  EXPECT_EQ(read_failure<RustAuditExecutionRequest>("1").message,
            "invalid type: integer `1`, expected struct RustAuditExecutionRequest");
}

TEST(RustAuditRequest, ReadsLenientNumberAndEnumerationForms) {
  // An integer is accepted where a float is expected, although the reverse, 2.5 for an integer
  // field, is refused above.
  EXPECT_EQ(read_audit_request(R"("thresholds":{"low_confidence_threshold":1})").thresholds.low_confidence_threshold, 1.0f);
  // No threshold is required, so an array may stop after any of them: 500 fills the first place,
  // and 0.7 and 3 come from the defaults.
  EXPECT_EQ(read_audit_request(R"("thresholds":[500])").thresholds, (RustAuditRouterThresholds{500, 0.7f, 3}));
  // The endpoint also takes the one-key object form, with null standing for the variant's missing
  // data.
  EXPECT_EQ(wire::from_json<RustAuditExecutionRequest>(
                R"({"endpoint":{"ci_diagnose":null},"worker_model":"w","reviewer_model":"r"})")
                .endpoint,
            RustAuditEndpointType::CiDiagnose);
  // The array form stops after the last required field; the rest take their defaults.
  const auto short_array = wire::from_json<RustAuditExecutionRequest>(
      R"(["audit_repair","","public",{},null,["test"],{},{},{},{},null,null,"w","r"])");
  // The expected request is built through the object form, which ties both forms to the same
  // result. The endpoint is assigned afterwards because the helper already writes one, and a
  // second would be a duplicate key. The array has 14 of the 15 fields, leaving only the
  // thresholds to their defaults.
  auto expected = read_audit_request(R"("repo_visibility":"public","checks":["test"])");
  expected.endpoint = RustAuditEndpointType::AuditRepair;
  EXPECT_EQ(short_array, expected);
}

TEST(RustAuditRequest, EnumerationsPrintTheirVariantNames) {
  // Printing uses the C++ enumerator names, not wire strings such as `ci_diagnose` and
  // `large_review`.
  EXPECT_EQ(fmt::format("{} {}", RustAuditEndpointType::CiDiagnose, RustAuditModelPolicy::LargeReview),
            "CiDiagnose LargeReview");
}

}  // namespace
}  // namespace zarn::models
