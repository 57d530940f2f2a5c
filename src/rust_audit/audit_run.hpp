#pragma once
// The state one audit run works on, shared by the pipeline, its repair loop and its CI branch:
// what the run has learnt so far (moved into the result at the end) and what it works with.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/rust_audit_request.hpp"
#include "core/models/rust_audit_result.hpp"
#include "src/rust_audit/audit_pipeline.hpp"
#include "src/rust_audit/audit_report.hpp"
#include "src/rust_audit/model_calls.hpp"
#include "src/rust_audit/sandbox.hpp"

namespace zarn::rust_audit {

// Model outputs kept as artifacts are cut to this many bytes.
inline constexpr std::size_t kModelOutputArtifactBytes = 262144;

struct AuditFindings {
  std::vector<std::string> artifacts{std::string(kFinalReportArtifact)};
  std::vector<models::RustAuditCommandResult> original_checks;
  std::vector<models::RustAuditCommandResult> checks;  // the current checks
  std::vector<models::RustAuditCommandResult> checks_after_repair;
  std::vector<models::RustAuditRepairAttempt> repair_attempts;
  std::optional<std::string> repair_patch;
  // Why what the repairs changed may not be handed back, when the checks passed after them.
  std::optional<std::string> repair_refusal;
  std::vector<models::RustAuditFinding> findings;
  std::optional<models::RustAuditReviewResult> review;
  std::optional<float> worker_confidence;
  std::optional<std::string> escalation_reason;
  bool small_model_used = false;
  bool large_model_used = false;
  std::optional<models::RustAuditDependencyReport> dependency_report;
};

// One job's run. Not shared: it lives in the job's task.
struct AuditRun {
  const RustAuditJob& job;
  const models::RustAuditExecutionRequest& request;
  RustAuditSandbox& sandbox;
  std::chrono::steady_clock::time_point started;
  AuditFindings found;

  // The stop signal's value when it says stop, without waiting.
  std::optional<execution::JobStopSignal> stop_seen() const;
  void announce(std::string_view stage) const;
  // Stores `content` (cut) as the artifact `name` and lists its id among the artifacts.
  void keep_artifact(std::string_view name, std::string_view content);
  // The worker's raw output under `name` when it is not blank.
  void keep_model_output(std::string_view name, const RustWorkerTriage& triage);
  // Whole seconds since the run started.
  std::uint64_t elapsed_seconds() const;

  boost::asio::awaitable<std::vector<models::RustAuditCommandResult>> run_checks();
  boost::asio::awaitable<RustWorkerTriage> call_worker(const std::vector<models::RustAuditCommandResult>& checks);
  // The reviewer's verdict on `review_request`, or the stand-in that asks to `manual_step` when it fails.
  boost::asio::awaitable<models::RustAuditReviewResult> call_reviewer(
      const models::RustAuditExecutionRequest& review_request, const std::vector<models::RustAuditCommandResult>& checks,
      std::string_view manual_step);
};

// The repair loop. None when it ended and the run goes on; the signal when a stop ends the run.
boost::asio::awaitable<std::optional<execution::JobStopSignal>> run_repair_loop(AuditRun& run);

// The CI branch: the whole result of a ci_diagnose run. Never stops and never fails.
boost::asio::awaitable<models::RustAuditExecutionResult> run_ci_diagnosis(AuditRun& run);

// The fields every completed run fills alike (job id, findings, review, trace, artifacts, billing).
models::RustAuditExecutionResult assemble_audit_result(AuditRun& run, std::string status, std::string risk,
                                                       std::string summary, std::uint64_t attempt_count,
                                                       bool checks_verified_after_repair);

}  // namespace zarn::rust_audit
