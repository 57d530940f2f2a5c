/*
 * Turns what an audit run found into the statuses, sentences and lists of its result. Statuses and
 * severities are plain strings compared exactly, so another spelling falls through to the default
 * answer. The merges change their first argument in place and can be repeated as reports and
 * checks of later rounds come in. The early failure result is built whole here and uses none of
 * the other functions.
 */
#include "src/rust_audit/audit_report.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/text/text.hpp"

namespace zarn::rust_audit {

namespace {

constexpr std::size_t kEarlyFailureMessageBytes = 4096;

// Adds the missing items, then sorts: {"b", "a"} united with {"c", "a"} gives {"a", "b", "c"}. The
// sort runs even when nothing was added; duplicates already in `target` stay.
void unite_sorted(std::vector<std::string>& target, const std::vector<std::string>& other) {
  for (const auto& item : other) {
    if (std::find(target.begin(), target.end(), item) == target.end()) target.push_back(item);
  }
  std::sort(target.begin(), target.end());
}

}  // namespace

bool checks_passed(const std::vector<models::RustAuditCommandResult>& checks) {
  // The empty test is needed because all_of is true for an empty list, which would report a pass
  // when no check ran.
  return !checks.empty() &&
         std::all_of(checks.begin(), checks.end(), [](const auto& check) { return check.status == "passed"; });
}

std::string risk_from_findings(const std::vector<models::RustAuditFinding>& findings) {
  if (findings.empty()) return "low";
  // One high or critical finding decides, whatever the others are; a severity spelled otherwise,
  // such as "High", counts towards "medium".
  const bool high = std::any_of(findings.begin(), findings.end(), [](const auto& finding) {
    return finding.severity == "high" || finding.severity == "critical";
  });
  return high ? "high" : "medium";
}

std::string rust_audit_summary(std::string_view status, bool original_passed, bool checks_verified,
                               std::uint64_t attempt_count) {
  // A "pass" with neither flag set matches no inner case and gets the general sentence at the end,
  // as does a status not named here.
  if (status == "pass") {
    if (original_passed) return "Rust checks passed.";
    if (checks_verified) return "Rust checks passed after repair.";
  } else if (status == "patch_ready") {
    return fmt::format("Original Rust checks failed. Repair patch passed after {} attempt(s).", attempt_count);
  } else if (status == "request_changes") {
    return "Rust audit requests changes.";
  } else if (status == "unable_to_repair") {
    return "Rust checks still fail after repair attempts.";
  }
  return "Rust audit completed.";
}

std::string refused_repair_summary(std::string_view refusal) {
  return fmt::format("Rust checks passed after repair, but the repair patch was refused: {}", refusal);
}

void merge_dependency_report(models::RustAuditDependencyReport& target, const models::RustAuditDependencyReport& other) {
  target.changed = target.changed || other.changed;
  // insert_or_assign lets the later report win: a path hashed in both keeps the digest from
  // `other`.
  for (const auto& [path, digest] : other.file_hashes_before) target.file_hashes_before.insert_or_assign(path, digest);
  for (const auto& [path, digest] : other.file_hashes_after) target.file_hashes_after.insert_or_assign(path, digest);
  unite_sorted(target.files, other.files);
  unite_sorted(target.new_dependency_names, other.new_dependency_names);
}

void add_rust_check_artifacts(std::vector<std::string>& artifacts,
                              const std::vector<models::RustAuditCommandResult>& checks) {
  for (const auto& check : checks) {
    // A check that was never run has no log artifact and adds nothing.
    if (!check.log_artifact_id) continue;
    if (std::find(artifacts.begin(), artifacts.end(), *check.log_artifact_id) == artifacts.end()) {
      artifacts.push_back(*check.log_artifact_id);
    }
  }
}

models::RustAuditExecutionResult rust_audit_early_failure_result(const Uuid& job_id, std::string status,
                                                                 std::string risk, std::string category,
                                                                 std::string_view message,
                                                                 std::uint64_t elapsed_seconds) {
  // Cut once, so that the summary and the finding carry the same text.
  std::string cut = text::truncate_text_bytes(message, kEarlyFailureMessageBytes);
  models::RustAuditExecutionResult result;
  result.job_id = job_id.to_string();
  result.status = std::move(status);
  result.risk = std::move(risk);
  // Copied here because the finding below moves `cut` away; the order of the two matters.
  result.summary = cut;
  result.pipeline.repair_application = "cumulative";
  result.findings.push_back(models::RustAuditFinding{
      .severity = "high",
      .category = std::move(category),
      .file = "",
      .line = std::nullopt,
      .message = std::move(cut),
      .suggested_fix = "Regenerate the repository archive or unified diff and resubmit the job.",
      .source = "deterministic_sandbox",
  });
  result.artifacts.emplace_back(kFinalReportArtifact);
  // The request counts as one audit run although no check ran, and the time spent so far is billed
  // as sandbox seconds.
  result.billing = models::RustAuditBillingMetadata{
      .audit_runs = 1, .repair_attempts = 0, .large_reviews = 0, .sandbox_seconds = elapsed_seconds};
  return result;
}

}  // namespace zarn::rust_audit
