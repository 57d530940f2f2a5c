/*
 * Pins how rust_audit_escalation_reason picks one reason, or none, from a request, its check
 * results, the number of attempts and the worker's confidence. Two helpers build the check results
 * and harmless diffs; table rows then compare the answer with an exact string. Further tests cover
 * limits set on the request, the way changed lines are counted, and the merging of the request's
 * diff with a patch into one review request.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/rust_audit/escalation.hpp"

namespace zarn::rust_audit {
namespace {

using models::RustAuditCommandResult;
using models::RustAuditExecutionRequest;
using models::RustAuditModelPolicy;

RustAuditCommandResult check_with_status(std::string status) {
  RustAuditCommandResult check;
  check.name = "cargo_check";
  check.status = std::move(status);
  return check;
}

// A diff of `lines` changed lines (headers included) that touches nothing risky.
std::string plain_diff(std::size_t lines) {
  // Two of these four header lines, --- and +++, count as changed lines, which is why the loop
  // starts at 2. For 300 it appends 298 additions, and 298 + 2 gives 300.
  std::string diff = "diff --git a/src/lib.rs b/src/lib.rs\n--- a/src/lib.rs\n+++ b/src/lib.rs\n@@ -1 +1 @@\n";
  for (std::size_t i = 2; i < lines; ++i) diff += "+let x = 1;\n";
  return diff;
}

TEST(EscalationReason, FirstApplicableReasonInOrder) {
  // Matches both the dependency and the unsafe reason, so the row using it shows which of the two
  // is tested first.
  const std::string manifest_with_unsafe =
      "--- a/Cargo.toml\n+++ b/Cargo.toml\n+serde = \"1\"\n+unsafe { x() }\n";
  // Rows with several possible reasons fix the precedence: SmallOnly gives none even with 5000
  // changed lines, failed checks, 5 attempts and 0.1 confidence, and two attempts win over a
  // failed check. The other rows sit on the limits: 300 lines pass and 301 do not, confidence 0.7
  // passes and 0.69 does not. The word matches ignore case and word boundaries, so "Author" counts
  // as auth.
  const struct {
    const char* name;
    RustAuditModelPolicy policy;
    std::optional<std::string> diff;
    std::vector<std::string> statuses;
    std::uint64_t attempts;
    // Empty means no confidence is known, which must not be treated as a low one.
    std::optional<float> confidence;
    std::optional<std::string> expected;
  } cases[] = {
      {"large review asked", RustAuditModelPolicy::LargeReview, std::nullopt, {"passed"}, 0, 0.9f,
       "user_requested_large_review"},
      {"small only ignores a huge diff", RustAuditModelPolicy::SmallOnly, plain_diff(5000), {"failed"}, 5, 0.1f,
       std::nullopt},
      {"300 changed lines stay under the threshold", RustAuditModelPolicy::Auto, plain_diff(300), {"passed"}, 1, 0.9f,
       std::nullopt},
      {"301 changed lines", RustAuditModelPolicy::Auto, plain_diff(301), {"passed"}, 1, 0.9f, "large_diff"},
      {"dependency before unsafe", RustAuditModelPolicy::Auto, manifest_with_unsafe, {"passed"}, 1, 0.9f,
       "dependency_supply_chain_risk"},
      {"unsafe", RustAuditModelPolicy::Auto, "+ UNSAFE fn f() {}", {"passed"}, 1, 0.9f, "unsafe_rust_risk"},
      {"concurrency", RustAuditModelPolicy::Auto, "+ let a: Arc<Mutex<u8>>;", {"passed"}, 1, 0.9f,
       "async_concurrency_risk"},
      {"auth inside author", RustAuditModelPolicy::Auto, " // Author: x", {"passed"}, 1, 0.9f,
       "security_sensitive_risk"},
      {"protocol in a file name", RustAuditModelPolicy::Auto, "--- a/src/Protocol.rs", {"passed"}, 1, 0.9f,
       "protocol_risk"},
      {"serialization", RustAuditModelPolicy::Auto, "+#[derive(Serialize)]", {"passed"}, 1, 0.9f,
       "serialization_risk"},
      {"public api", RustAuditModelPolicy::Auto, "+pub enum E {}", {"passed"}, 1, 0.9f, "public_api_risk"},
      {"confidence equal to the threshold", RustAuditModelPolicy::Auto, std::nullopt, {"passed"}, 1, 0.7f,
       std::nullopt},
      {"confidence just below", RustAuditModelPolicy::Auto, std::nullopt, {"passed"}, 1, 0.69f,
       "low_worker_confidence"},
      {"no confidence known", RustAuditModelPolicy::Auto, std::nullopt, {"passed"}, 1, std::nullopt, std::nullopt},
      {"two attempts before failing checks", RustAuditModelPolicy::Auto, std::nullopt, {"passed", "failed"}, 2, 0.9f,
       "multi_attempt_repair"},
      {"a check that timed out", RustAuditModelPolicy::Auto, std::nullopt, {"passed", "timed_out"}, 1, 0.9f,
       "verification_failed"},
      {"no checks at all", RustAuditModelPolicy::Auto, std::nullopt, {}, 0, 0.9f, std::nullopt},
  };
  for (const auto& c : cases) {
    RustAuditExecutionRequest request;
    request.review.model_policy = c.policy;
    request.diff = c.diff;
    std::vector<RustAuditCommandResult> checks;
    for (const auto& status : c.statuses) checks.push_back(check_with_status(status));
    EXPECT_EQ(rust_audit_escalation_reason(request, checks, c.attempts, c.confidence), c.expected) << c.name;
  }
}

TEST(EscalationReason, ThresholdsComeFromTheRequest) {
  RustAuditExecutionRequest request;
  request.diff = plain_diff(11);
  request.thresholds.large_diff_line_threshold = 10;
  // 11 changed lines exceed a limit of 10. No checks, no attempts and no confidence are given, so
  // no other reason can apply.
  EXPECT_EQ(rust_audit_escalation_reason(request, {}, 0, std::nullopt), "large_diff");
  // The limit now equals the count, and the comparison is strict, so the same diff falls through
  // to the confidence test, where 0.9 is below 0.95.
  request.thresholds.large_diff_line_threshold = 11;
  request.thresholds.low_confidence_threshold = 0.95f;
  EXPECT_EQ(rust_audit_escalation_reason(request, {}, 0, 0.9f), "low_worker_confidence");
}

TEST(EscalationReason, CountsChangedLinesWithHeadersButNotEmptyLines) {
  // Counted are the --- and +++ headers, +x and -y. The context line and the blank lines are left
  // out, and the \r endings make no difference.
  EXPECT_EQ(changed_diff_line_count("--- a\r\n+++ b\r\n\n+x\n-y\n z\n\n"), 4u);
  EXPECT_EQ(changed_diff_line_count(""), 0u);
}

// Both parts are trimmed and joined by one blank line. A part holding nothing but whitespace
// counts as absent, and with neither part left the diff is empty rather than an empty string.
TEST(ReviewRequest, JoinsTheTrimmedDiffAndPatch) {
  RustAuditExecutionRequest request;
  request.worker_model = "w";
  const struct {
    std::optional<std::string> diff;
    std::optional<std::string> patch;
    std::optional<std::string> expected;
  } cases[] = {
      {"\n  diff a\n\n", " patch b \n", "diff a\n\npatch b"},
      {" \n\t\n", "\npatch b\n", "patch b"},
      {"diff a", std::nullopt, "diff a"},
      {std::nullopt, "  ", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    request.diff = c.diff;
    const auto review = rust_audit_request_with_review_diff(request, c.patch);
    EXPECT_EQ(review.diff, c.expected);
    // Fields other than the diff must come through the merge unchanged; worker_model stands for
    // them here.
    EXPECT_EQ(review.worker_model, "w");
  }
}

}  // namespace
}  // namespace zarn::rust_audit
