/*
 * Decides whether a change goes on to the reviewer model. The caller first merges the submitted
 * diff and the patch into one request, then passes that request to the reason function, so that
 * every test on the text sees both. The line count, the dependency report and the keyword search
 * all read this merged diff; the worker's confidence, the attempts and the check results come in
 * separately and matter only when the text gave no reason.
 */
#include "src/rust_audit/escalation.hpp"

#include <algorithm>
#include <array>

#include "core/text/text.hpp"
#include "src/rust_audit/dependency_report.hpp"

namespace zarn::rust_audit {

using models::RustAuditModelPolicy;

namespace {

// Subject matter that a small model is likely to get subtly wrong, in the order it is tested.
struct KeywordReason {
  std::string_view reason;
  std::array<std::string_view, 5> keywords;  // empty entries unused
};

// Order decides between rules: a diff with both "tokio" and "unsafe" gives "unsafe_rust_risk".
// Keywords must be lowercase, since they are searched for in a lowercased copy of the diff,
// context and removed lines included.
constexpr std::array<KeywordReason, 6> kKeywordReasons{{
    {"unsafe_rust_risk", {"unsafe"}},
    {"async_concurrency_risk", {"tokio", "mutex", "rwlock", "arc<", "joinhandle"}},
    {"security_sensitive_risk", {"crypto", "auth", "payment"}},
    {"protocol_risk", {"protocol"}},
    {"serialization_risk", {"serialize"}},
    {"public_api_risk", {"pub fn", "pub struct", "pub enum", "pub trait"}},
}};

std::optional<std::string_view> keyword_reason(std::string_view diff) {
  const std::string lowered = text::ascii_lowercase(diff);
  for (const auto& rule : kKeywordReasons) {
    for (const std::string_view keyword : rule.keywords) {
      // Unused slots have to be skipped: an empty string is found in any text, so the first rule
      // with a free slot would always match.
      if (!keyword.empty() && lowered.find(keyword) != std::string::npos) return rule.reason;
    }
  }
  return std::nullopt;
}

}  // namespace

models::RustAuditExecutionRequest rust_audit_request_with_review_diff(const models::RustAuditExecutionRequest& request,
                                                                      const std::optional<std::string>& patch) {
  std::vector<std::string_view> parts;
  for (const auto* part : {&request.diff, &patch}) {
    if (!part->has_value()) continue;
    const std::string_view trimmed = text::trim(**part);
    if (!trimmed.empty()) parts.push_back(trimmed);
  }
  // A full copy, so the policy and thresholds that rust_audit_escalation_reason reads travel with
  // the merged diff.
  models::RustAuditExecutionRequest review = request;
  if (parts.empty()) {
    review.diff.reset();
  } else {
    std::string joined(parts.front());
    // A diff "A\n" and a patch "B\n" are trimmed and become "A\n\nB"; a part on its own gets no
    // separator.
    if (parts.size() == 2) joined.append("\n\n").append(parts.back());
    review.diff = std::move(joined);
  }
  return review;
}

std::uint64_t changed_diff_line_count(std::string_view diff) {
  std::uint64_t count = 0;
  for (const std::string_view line : text::split_lines(diff)) {
    if (line.starts_with('+') || line.starts_with('-')) ++count;
  }
  return count;
}

std::optional<std::string> rust_audit_escalation_reason(const models::RustAuditExecutionRequest& review_request,
                                                        const std::vector<models::RustAuditCommandResult>& checks,
                                                        std::uint64_t attempt_count,
                                                        std::optional<float> worker_confidence) {
  switch (review_request.review.model_policy) {
    case RustAuditModelPolicy::LargeReview:
      return "user_requested_large_review";
    case RustAuditModelPolicy::SmallOnly:
      return std::nullopt;
    case RustAuditModelPolicy::Auto:
      break;
  }
  const std::string_view diff = review_request.diff ? std::string_view(*review_request.diff) : std::string_view();
  // Strictly more: replacing one line in one file counts 4 with its two headers, which a threshold
  // of 4 still lets through.
  if (changed_diff_line_count(diff) > review_request.thresholds.large_diff_line_threshold) return "large_diff";
  if (dependency_report_from_patch(diff).requires_review) return "dependency_supply_chain_risk";
  if (const auto reason = keyword_reason(diff)) return std::string(*reason);
  // A missing confidence is no reason, nor is one equal to the threshold. run_ci_diagnosis sets 0
  // when the worker call fails, which is below any positive threshold.
  if (worker_confidence && review_request.thresholds.low_confidence_threshold > *worker_confidence) {
    return "low_worker_confidence";
  }
  if (attempt_count >= 2) return "multi_attempt_repair";
  // True for an empty list, so the CI diagnosis, which passes no checks, never ends in
  // "verification_failed". Any status other than "passed" counts against the change, not just a
  // failure.
  const bool all_passed =
      std::all_of(checks.begin(), checks.end(), [](const auto& check) { return check.status == "passed"; });
  if (!all_passed) return "verification_failed";
  return std::nullopt;
}

}  // namespace zarn::rust_audit
