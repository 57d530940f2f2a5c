// The audit pipeline: the steps before the branches, the checks branch with its single triage,
// escalation and review, and the shared parts of the result.

#include "src/rust_audit/audit_pipeline.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <utility>

#include "core/error/error.hpp"
#include "core/text/text.hpp"
#include "src/async/offload.hpp"
#include "src/async/task.hpp"
#include "src/paths/file_calls_off_thread.hpp"
#include "src/rust_audit/archive_intake.hpp"
#include "src/rust_audit/audit_progress.hpp"
#include "src/rust_audit/audit_run.hpp"
#include "src/rust_audit/blocking_calls.hpp"
#include "src/rust_audit/check_commands.hpp"
#include "src/rust_audit/dependency_report.hpp"
#include "src/rust_audit/escalation.hpp"
#include "src/rust_audit/model_calls.hpp"
#include "src/rust_audit/patch_policy.hpp"
#include "src/rust_audit/stop_signal.hpp"

namespace zarn::rust_audit {

namespace asio = boost::asio;
using execution::JobStopSignal;
using models::RustAuditCommandResult;
using models::RustAuditEndpointType;
using models::RustAuditExecutionRequest;
using models::RustAuditExecutionResult;
using models::RustAuditModelPolicy;

namespace {

constexpr std::string_view kInvalidRequest = "invalid_request";
constexpr std::string_view kUnknownRisk = "unknown";

// No review blocks nothing. An approval that still lists required changes does block, and so does
// the substitute that call_reviewer returns when the model fails.
bool review_blocks(const std::optional<models::RustAuditReviewResult>& review) {
  return review && (review->approval != "approve" || !review->required_changes.empty());
}

// For AuditRepair a blocking review comes before the check result: failed checks with a blocking
// review give "request_changes", not "unable_to_repair". Verified checks without a block give
// "patch_ready" with a patch and "pass" without one. The other endpoints know only "pass" and
// "request_changes".
std::string checks_branch_status(RustAuditEndpointType endpoint, bool blocked, bool has_patch, bool verified) {
  if (endpoint == RustAuditEndpointType::AuditRepair) {
    if (blocked) return "request_changes";
    if (!verified) return "unable_to_repair";
    return has_patch ? "patch_ready" : "pass";
  }
  return !verified || blocked ? "request_changes" : "pass";
}

// The failure of the submitted diff, none when it applied (or there was none to apply).
asio::awaitable<std::optional<std::string>> apply_submitted_diff(RustAuditSandbox& sandbox,
                                                                 const std::optional<std::string>& diff) {
  if (!diff || text::trim(*diff).empty()) co_return std::nullopt;
  std::exception_ptr failure;
  try {
    // The paths must be validated first, since the apply call below is the unchecked one. Either
    // failure becomes text for the caller, which reports it as a result instead of letting the job
    // fail.
    validate_rust_patch_paths(*diff);
    co_await sandbox.apply_patch_unchecked(*diff);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (!failure) co_return std::nullopt;
  co_return "submitted diff could not be applied: " + format_error_chain(failure);
}

// The early failure result of an unusable input.
RustAuditOutcome early_failure(const AuditRun& run, std::string category, std::string_view message) {
  return RustAuditOutcome{rust_audit_early_failure_result(run.job.job_id, std::string(kInvalidRequest),
                                                          std::string(kUnknownRisk), std::move(category), message,
                                                          run.elapsed_seconds())};
}

// The checks branch, from the original checks to the result.
asio::awaitable<RustAuditOutcome> run_checks_branch(AuditRun& run) {
  // Runs the original checks, then either the repair loop or one triage, then asks for a review if
  // there is a reason, and derives status, risk and summary from what `run.found` has gathered. A
  // stop seen after the checks or in the repair loop ends the branch without a result.
  const RustAuditExecutionRequest& request = run.request;
  AuditFindings& found = run.found;
  // Options cargo would take for its own can never pass: no check, repair or review is worth running.
  if (const auto refused = refused_cargo_option(request.cargo)) {
    co_return early_failure(run, "invalid_cargo_options", "cargo options could not be used: " + *refused);
  }
  run.announce(kStageRunningChecks);
  found.original_checks = co_await run.run_checks();
  // Looked at before the checks are read, so that results of checks the stop may have cut short
  // are not judged.
  if (const auto stop = run.stop_seen()) co_return RustAuditOutcome{RustAuditOutcome::Stopped{*stop}};
  const bool original_passed = checks_passed(found.original_checks);
  // `checks` stands for the latest state of the tree. Without a repair it stays equal to the
  // original checks, and the verdict below rests on those.
  found.checks = found.original_checks;

  // The triage is thus also made when the checks passed, for its findings and confidence; the
  // repair loop needs both failed checks and repair enabled.
  if (!original_passed && request.repair.enabled) {
    if (const auto stop = co_await run_repair_loop(run)) co_return RustAuditOutcome{RustAuditOutcome::Stopped{*stop}};
  } else {
    found.small_model_used = true;
    RustWorkerTriage triage;  // a failed call stands as an empty triage
    try {
      triage = co_await run.call_worker(found.checks);
    } catch (const std::exception&) {
    }
    run.keep_model_output("worker_model_output", triage);
    found.findings.insert(found.findings.end(), triage.findings.begin(), triage.findings.end());
    found.worker_confidence = triage.confidence;
  }

  // Taken now because assemble_audit_result moves the attempts out of the findings.
  const std::uint64_t attempt_count = found.repair_attempts.size();
  // A refused repair counts as not verified even if the checks pass.
  const bool verified = checks_passed(found.checks) && !found.repair_refusal;
  // The escalation rule and the reviewer get this same request, so both judge the same diff.
  const RustAuditExecutionRequest review_request = rust_audit_request_with_review_diff(request, found.repair_patch);
  found.escalation_reason =
      rust_audit_escalation_reason(review_request, found.checks, attempt_count, found.worker_confidence);

  // A large_review request always has its reason, so this asks the reviewer for it too.
  if (found.escalation_reason && request.review.model_policy != RustAuditModelPolicy::SmallOnly) {
    // Under SmallOnly the reason found above is still reported in the pipeline trace, though no
    // reviewer is called.
    run.announce(kStageReviewer);
    // Set before the call, so a reviewer that fails is still traced as used and counted as one
    // large review in the billing.
    found.large_model_used = true;
    found.review = co_await run.call_reviewer(review_request, found.checks, "Review the patch manually.");
  }

  // For example, an AuditRepair job whose checks failed at first, then passed with a patch and met
  // no blocking review ends as "patch_ready"; the same job with an objection ends as
  // "request_changes".
  const std::string status =
      checks_branch_status(request.endpoint, review_blocks(found.review), found.repair_patch.has_value(), verified);
  std::string risk = found.review ? found.review->risk : risk_from_findings(found.findings);
  std::string summary = status == "unable_to_repair" && found.repair_refusal
                            ? refused_repair_summary(*found.repair_refusal)
                            : rust_audit_summary(status, original_passed, verified, attempt_count);
  // The second recording, with false; the one with true was made before the repair baseline, so
  // the two enclose whatever the repair changed.
  if (found.dependency_report) co_await run.sandbox.record_dependency_hashes(*found.dependency_report, false);
  // These must come before the assembly, which moves both the check lists and the artifacts out of
  // `found`.
  add_rust_check_artifacts(found.artifacts, found.original_checks);
  add_rust_check_artifacts(found.artifacts, found.checks);
  add_rust_check_artifacts(found.artifacts, found.checks_after_repair);
  // The last argument is true only with a repair patch: checks that passed without one do not
  // count as verified after repair.
  co_return RustAuditOutcome{assemble_audit_result(run, status, std::move(risk), std::move(summary), attempt_count,
                                                   found.repair_patch.has_value() && verified)};
}

// Everything the run does inside its sandbox.
asio::awaitable<RustAuditOutcome> run_in_sandbox(AuditRun& run) {
  // The order is fixed: unpack the archive, apply the submitted diff, record the hashes, take the
  // baseline, then branch. An unusable archive or diff ends as an early failure result, while
  // errors from the later steps leave as exceptions.
  const RustAuditExecutionRequest& request = run.request;
  if (request.options.report_dependency_diff) {
    run.found.dependency_report = dependency_report_from_patch(request.diff ? std::string_view(*request.diff) : "");
  }
  if (const auto stop = run.stop_seen()) co_return RustAuditOutcome{RustAuditOutcome::Stopped{*stop}};
  run.announce(kStagePreparingSandbox);

  std::optional<std::string> unpack_failure;
  try {
    // The closure owns copies of the archive, root and environment, because a blocking call can
    // outlive a stopped run and must not reach into its coroutine frame.
    auto unpack = [archive = request.repo_archive_base64, root = run.sandbox.root(), env = run.job.env] {
      unpack_rust_audit_archive(archive, root, env);
    };
    co_await run.sandbox.off_thread(std::move(unpack));
  } catch (const std::exception& e) {
    unpack_failure = format_error_chain(e);
  }
  if (unpack_failure) co_return early_failure(run, "invalid_archive", *unpack_failure);
  if (const auto diff_failure = co_await apply_submitted_diff(run.sandbox, request.diff)) {
    co_return early_failure(run, "invalid_diff", *diff_failure);
  }
  if (const auto stop = run.stop_seen()) co_return RustAuditOutcome{RustAuditOutcome::Stopped{*stop}};
  // Comes after the submitted diff, so the first hashes already include the dependency changes of
  // that diff.
  if (run.found.dependency_report) co_await run.sandbox.record_dependency_hashes(*run.found.dependency_report, true);
  // Must follow the submitted diff as well: the baseline for repairs is the tree with the
  // submitted change in it.
  co_await run.sandbox.prepare_repair_baseline();

  // A diagnosis takes its own path from here and does not go through the checks branch.
  if (request.endpoint == RustAuditEndpointType::CiDiagnose) {
    RustAuditExecutionResult result = co_await run_ci_diagnosis(run);
    co_return RustAuditOutcome{std::move(result)};
  }
  RustAuditOutcome outcome = co_await run_checks_branch(run);
  co_return outcome;
}

// The job's sandbox, made in the work root's lane: a work root that stopped answering holds one
// blocking thread however many jobs ask for it.
asio::awaitable<RustAuditSandbox> create_sandbox(const RustAuditJob& job, AuditStopWait stop) {
  std::string lane = paths::file_lane(RustAuditSandbox::work_root(job.env, job.default_work_root));
  // Holds copies for the same reason as the unpacking: the call may still be running when the job
  // has ended.
  auto create = [env = job.env, default_work_root = job.default_work_root] {
    return RustAuditSandbox::create(env, default_work_root);
  };
  co_return co_await blocking_call(std::move(lane), std::move(stop), std::move(create));
}

// Removes the sandbox: a work tree with cargo's build output can hold many files.
asio::awaitable<void> remove_in_lane(std::string lane, RustAuditSandbox sandbox) {
  // The optional lets the sandbox be destroyed by reset() inside the call, on the blocking thread.
  // Held directly, it would be destroyed wherever the closure itself happens to go away.
  auto remove = [sandbox = std::optional<RustAuditSandbox>(std::move(sandbox))]() mutable { sandbox.reset(); };
  co_await async::offload_in_lane(std::move(lane), std::move(remove));
}

// The removal comes in the sandbox's lane, after any call that the job's stop left running there,
// and in a task of its own, so that it comes even when the run has gone. The run waits for it as
// for any blocking call, unless the stop's grace went to a call left behind already.
asio::awaitable<void> release(RustAuditSandbox sandbox, AuditStopWait stop, bool grace_spent) {
  using namespace asio::experimental::awaitable_operators;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Read before the sandbox is moved into the task below.
  std::string lane = paths::file_lane(sandbox.root());
  const async::TaskHandle removal =
      async::spawn(executor, remove_in_lane(std::move(lane), std::move(sandbox)), "remove Rust audit sandbox");
  if (grace_spent) co_return;
  auto removed = removal.join();
  auto left = stopped_call_left(std::move(stop));
  // Asio's || resumes when one side succeeds and cancels the wait on the other, so a slow removal
  // holds the run no longer than the stop allows.
  co_await (std::move(removed) || std::move(left));
}

asio::awaitable<std::string> read_manifest(const RustAuditSandbox& sandbox) {
  auto read = [root = sandbox.root()] { return prompt_manifest(root); };
  co_return co_await sandbox.off_thread(std::move(read));
}

}  // namespace

// Reads the current signal without waiting. The steps call it between pieces of work, so a stop
// takes effect at the next such point.
std::optional<JobStopSignal> AuditRun::stop_seen() const {
  const JobStopSignal signal = job.stop.current();
  if (signal == JobStopSignal::Continue) return std::nullopt;
  return signal;
}

void AuditRun::announce(std::string_view stage) const { emit_rust_audit_progress(job.progress, stage); }

void AuditRun::keep_artifact(std::string_view name, std::string_view content) {
  // Cut to the size limit before it is recorded, so a long model answer does not fill the result.
  found.artifacts.push_back(sandbox.record_artifact(name, text::truncate_text_bytes(content, kModelOutputArtifactBytes)));
}

void AuditRun::keep_model_output(std::string_view name, const RustWorkerTriage& triage) {
  // The empty triage of a failed call therefore leaves no artifact.
  if (!text::trim(triage.raw_output).empty()) keep_artifact(name, triage.raw_output);
}

// Whole seconds, rounded down: 59.9 s give 59. The start is taken before the sandbox is created,
// so that time is included in the billed seconds too.
std::uint64_t AuditRun::elapsed_seconds() const {
  const auto elapsed = std::chrono::steady_clock::now() - started;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

asio::awaitable<std::vector<RustAuditCommandResult>> AuditRun::run_checks() {
  // A local of this coroutine; awaiting the checks here, instead of returning their awaitable,
  // keeps it alive until they end.
  WatchStopSignal<JobStopSignal> stop(job.stop, JobStopSignal::Continue);
  co_return co_await sandbox.run_checks(request, stop);
}

asio::awaitable<RustWorkerTriage> AuditRun::call_worker(const std::vector<RustAuditCommandResult>& checks) {
  // The manifest is read again for each model call, so the prompt shows the tree as it is now,
  // repairs included. A failure here or in the model is thrown to the caller.
  std::string manifest = co_await read_manifest(sandbox);
  co_return co_await call_rust_worker_model(*job.models, request, std::move(manifest), checks);
}

asio::awaitable<models::RustAuditReviewResult> AuditRun::call_reviewer(const RustAuditExecutionRequest& review_request,
                                                                       const std::vector<RustAuditCommandResult>& checks,
                                                                       std::string_view manual_step) {
  // Read outside the try block: a manifest that cannot be read ends the call with its error and is
  // not reported as a failed reviewer.
  std::string manifest = co_await read_manifest(sandbox);
  std::optional<std::string> failure;
  try {
    co_return co_await call_rust_reviewer_model(*job.models, review_request, std::move(manifest), checks);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // A failed reviewer must not pass for an approval: "request_changes" makes review_blocks true,
  // and the required change tells a person what to do by hand.
  models::RustAuditReviewResult substitute;
  substitute.approval = "request_changes";
  substitute.risk = "medium";
  substitute.summary = "reviewer model failed: " + *failure;
  substitute.required_changes.emplace_back(manual_step);
  substitute.confidence = 0.0f;
  co_return substitute;
}

RustAuditExecutionResult assemble_audit_result(AuditRun& run, std::string status, std::string risk,
                                               std::string summary, std::uint64_t attempt_count,
                                               bool checks_verified_after_repair) {
  // Empties `found` by moving its parts into the result, so it must be the last step to use the
  // findings. The attempt count comes in as an argument because the list itself is moved away
  // here.
  AuditFindings& found = run.found;
  RustAuditExecutionResult result;
  result.job_id = run.job.job_id.to_string();
  result.status = std::move(status);
  result.risk = std::move(risk);
  result.summary = std::move(summary);
  result.pipeline = models::RustAuditPipelineTrace{
      .small_model_used = found.small_model_used,
      .large_model_used = found.large_model_used,
      .repair_attempts = attempt_count,
      .repair_application = "cumulative",
      .escalation_reason = std::move(found.escalation_reason),
      .checks_verified_after_repair = checks_verified_after_repair,
  };
  result.checks = std::move(found.checks);
  result.original_checks = std::move(found.original_checks);
  result.repair_attempts = std::move(found.repair_attempts);
  result.repair_patch = std::move(found.repair_patch);
  result.checks_after_repair = std::move(found.checks_after_repair);
  result.findings = std::move(found.findings);
  result.review = std::move(found.review);
  result.confidence = found.worker_confidence;
  result.dependency_report = std::move(found.dependency_report);
  result.artifacts = std::move(found.artifacts);
  // Taken after the last artifact was recorded and while the sandbox still exists, as the payloads
  // come from it.
  result.artifact_payloads = run.sandbox.artifact_payloads();
  result.billing = models::RustAuditBillingMetadata{
      .audit_runs = 1,
      .repair_attempts = static_cast<std::uint32_t>(std::min<std::uint64_t>(attempt_count, UINT32_MAX)),
      .large_reviews = found.large_model_used ? 1u : 0u,
      .sandbox_seconds = run.elapsed_seconds(),
  };
  return result;
}

asio::awaitable<RustAuditOutcome> execute_rust_audit_job(RustAuditJob job, RustAuditExecutionRequest request) {
  const auto started = std::chrono::steady_clock::now();
  // One wait serves the creation, the calls inside the sandbox and the release, so all of them
  // follow the same stop.
  const AuditStopWait stop = watch_stop_wait(job.stop, JobStopSignal::Continue);
  // Declared outside the try block so that the release below can reach the sandbox whichever way
  // the run ended.
  std::optional<RustAuditSandbox> sandbox;
  std::optional<RustAuditOutcome> outcome;
  std::exception_ptr failure;
  bool left_behind = false;
  try {
    RustAuditSandbox created = co_await create_sandbox(job, stop);
    sandbox.emplace(std::move(created));
    sandbox->end_calls_at(stop);
    // Lives only within the try block, so it is gone before the sandbox it was given is moved into
    // the release.
    AuditRun run{job, request, *sandbox, started, {}};
    outcome.emplace(co_await run_in_sandbox(run));
  } catch (const AuditStopped&) {
    // A blocking call outlived the stop: the run ends stopped wherever it was.
    left_behind = true;
    outcome.emplace(RustAuditOutcome{RustAuditOutcome::Stopped{job.stop.current()}});
  } catch (...) {
    failure = std::current_exception();
  }
  // Stands after the handlers because co_await is not allowed in them. It runs for a result, a
  // stop and a failure alike; without a sandbox, as when its creation failed, there is nothing to
  // release.
  if (sandbox) co_await release(std::move(*sandbox), stop, left_behind);
  // Past this line the outcome is set: each way out of the try block filled either `outcome` or
  // `failure`.
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*outcome);
}

}  // namespace zarn::rust_audit
