// The CI branch of the audit: a failed CI run explained from its log and the worker's triage,
// without running any check; an optional suggested patch is checked but never applied.

#include <exception>
#include <string>
#include <utility>

#include "core/text/text.hpp"
#include "src/rust_audit/audit_progress.hpp"
#include "src/rust_audit/audit_run.hpp"
#include "src/rust_audit/ci_log_reading.hpp"
#include "src/rust_audit/escalation.hpp"
#include "src/rust_audit/patch_policy.hpp"

namespace zarn::rust_audit {

namespace asio = boost::asio;
using models::RustAuditExecutionResult;
using models::RustAuditModelPolicy;

asio::awaitable<RustAuditExecutionResult> run_ci_diagnosis(AuditRun& run) {
  const auto& request = run.request;
  AuditFindings& found = run.found;
  const std::uint64_t attempt_count = request.options.propose_patch ? 1 : 0;

  const std::vector<models::RustAuditCommandResult> no_checks;  // nothing runs on this branch
  run.announce(kStageDiagnosingCi);
  found.small_model_used = true;
  std::optional<RustWorkerTriage> triage;
  std::string failure;
  try {
    triage = co_await run.call_worker(no_checks);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!triage) {
    triage.emplace();
    triage->diagnosis = "worker model triage failed: " + failure;
    triage->confidence = 0.0f;
  }
  run.keep_model_output("worker_model_output", *triage);

  const std::string log_cause = ci_root_cause_from_log(request.ci_log ? std::string_view(*request.ci_log) : "CI failure");
  const bool model_cause = triage->parsed_json && !text::trim(triage->diagnosis).empty();
  std::string root_cause = model_cause ? triage->diagnosis : log_cause;
  found.worker_confidence = triage->confidence;
  std::vector<std::string> likely_files = suspected_rust_files(request.diff ? std::string_view(*request.diff) : "",
                                                               request.ci_log ? std::string_view(*request.ci_log) : "");

  std::optional<std::string> suggested_patch;
  if (request.options.propose_patch && triage->patch && !text::trim(*triage->patch).empty()) {
    std::optional<std::string> refusal;
    try {
      validate_rust_suggested_patch(*triage->patch, request.repair);
      // Never applied here, but whoever takes it applies it: git's reading must agree too, where
      // git can read it at all.
      co_await run.sandbox.check_git_reading(*triage->patch, RustAuditSandbox::UnreadablePatch::Pass);
    } catch (const std::exception& e) {
      refusal = e.what();
    }
    if (refusal) {
      found.repair_attempts.push_back(models::RustAuditRepairAttempt{
          .attempt = 1,
          .patch_applied = false,
          .checks_passed = false,
          .diagnosis = "worker model proposed an invalid suggested patch: " + *refusal,
          .failure_mode = "suggested_patch_invalid"});
    } else {
      suggested_patch = triage->patch;
      found.artifacts.emplace_back("suggested_patch");
    }
  }
  found.findings.insert(found.findings.end(), triage->findings.begin(), triage->findings.end());

  const auto review_request = rust_audit_request_with_review_diff(request, suggested_patch);
  found.escalation_reason = rust_audit_escalation_reason(review_request, no_checks, attempt_count, found.worker_confidence);
  if (found.escalation_reason && request.review.model_policy != RustAuditModelPolicy::SmallOnly) {
    run.announce(kStageReviewer);
    found.large_model_used = true;
    found.review = co_await run.call_reviewer(review_request, no_checks, "Review the CI diagnosis manually.");
  }

  std::string risk = found.review ? found.review->risk : risk_from_findings(found.findings);
  // The root cause always reads as a sentence (the log's first line at worst), so it is the summary.
  RustAuditExecutionResult result = assemble_audit_result(run, "diagnosed", std::move(risk), root_cause, attempt_count, false);
  result.root_cause = std::move(root_cause);
  result.likely_files = std::move(likely_files);
  result.suggested_patch = std::move(suggested_patch);
  result.next_steps.emplace_back("Run the failed command locally after applying any suggested patch.");
  co_return result;
}

}  // namespace zarn::rust_audit
