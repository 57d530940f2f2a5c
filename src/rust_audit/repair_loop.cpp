// The repair loop: bounded attempts, the first one trying the compiler's own one-line suggestion
// before any model, every other asking the worker model for a patch. Repairs are cumulative: an
// applied patch stays in the work tree whether or not the checks pass after it.

#include <exception>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/error/error.hpp"
#include "core/json/utf8.hpp"
#include "core/text/text.hpp"
#include "src/rust_audit/audit_progress.hpp"
#include "src/rust_audit/audit_run.hpp"
#include "src/rust_audit/dependency_report.hpp"
#include "src/rust_audit/patch_policy.hpp"
#include "src/rust_audit/rustc_suggestion.hpp"
#include "src/rust_audit/workspace_files.hpp"

namespace zarn::rust_audit {

namespace asio = boost::asio;
using execution::JobStopSignal;
using models::RustAuditRepairAttempt;

namespace {

// What an attempt applied before its re-run of the checks.
enum class AppliedRepair { WorkerPatch, DeterministicFix };

RustAuditRepairAttempt unapplied_attempt(std::uint64_t attempt, std::string diagnosis, std::string failure_mode) {
  return RustAuditRepairAttempt{.attempt = attempt,
                                .patch_applied = false,
                                .checks_passed = false,
                                .diagnosis = std::move(diagnosis),
                                .failure_mode = std::move(failure_mode)};
}

// A worker patch worth checking: a unified diff from its first non-blank character on.
bool usable_patch(const std::optional<std::string>& patch) {
  if (!patch) return false;
  const std::string_view start = text::trim_start(*patch);
  return start.starts_with("diff --git ") || start.starts_with("--- ");
}

// Whether the repair policy lets a patch add `line` to the Rust source `path`, which is all a
// compiler fix does: the combined patch handed back has to pass that policy too.
bool policy_allows_line(const AuditRun& run, const std::string& path, const std::string& line) {
  try {
    validate_rust_repair_patch_policy(fmt::format("--- a/{0}\n+++ b/{0}\n+{1}\n", path, line), run.request.repair);
  } catch (const Error&) {
    return false;
  }
  return true;
}

// Writes the compiler's suggested line into the work tree. None when the suggestion names no
// allowed Rust source of the tree, a line the file does not have, or a change the repair policy
// refuses; the diagnosis otherwise. Reading or writing the file fails the run.
asio::awaitable<std::optional<std::string>> apply_deterministic_fix(AuditRun& run) {
  const auto suggestion = rustc_line_replacement_suggestion(run.found.checks);
  if (!suggestion) co_return std::nullopt;
  const auto path = run.sandbox.suggested_fix_path(suggestion->file);
  if (!path || !policy_allows_line(run, *path, suggestion->replacement)) co_return std::nullopt;
  // Whether the line was there to replace.
  auto rewrite = [root = run.sandbox.root(), path = *path, line = suggestion->line,
                  replacement = suggestion->replacement] {
    const std::string full_path = (root / path).string();
    const std::string source = with_context("read " + full_path, [&] {
      std::string content = read_file_beneath(root, path);
      if (!json::utf8::is_valid(content)) throw Error("stream did not contain valid UTF-8");
      return content;
    });
    const auto rewritten = replace_source_line(source, line, replacement);
    if (!rewritten) return false;
    with_context("write " + full_path, [&] { write_file_beneath(root, path, *rewritten); });
    return true;
  };
  const bool rewritten = co_await run.sandbox.off_thread(std::move(rewrite));
  if (!rewritten) co_return std::nullopt;
  co_return fmt::format("Applied deterministic rustc suggestion to {}:{}.", suggestion->file, suggestion->line);
}

// Applies the worker's patch after the policy checks; the first refusal's message, or none.
asio::awaitable<std::optional<std::string>> apply_worker_patch(AuditRun& run, const std::string& patch) {
  std::optional<std::string> refusal;
  try {
    validate_rust_model_patch(patch, run.request.repair);
    co_await run.sandbox.apply_patch_unchecked(patch);
  } catch (const std::exception& e) {
    refusal = e.what();
  }
  co_return refusal;
}

// The combined patch holds whatever changed in the tree since the baseline, the checks' own
// doing included (a build script may write any file, or mark sources binary so that git gives
// their change in its binary form): it faces the same gates as a worker's patch before it is
// handed back, and the dependency report covers what it changes. A refusal leaves no repair to
// report; its message is returned.
asio::awaitable<std::optional<std::string>> check_combined_patch(AuditRun& run, const std::string& patch) {
  std::optional<std::string> refusal;
  try {
    validate_rust_model_patch(patch, run.request.repair);
    co_await run.sandbox.check_git_reading(patch, RustAuditSandbox::UnreadablePatch::Refuse);
  } catch (const std::exception& e) {
    refusal = e.what();
  }
  if (refusal || !run.found.dependency_report) co_return refusal;
  // The merge keeps the report's own flags; those of the tree handed back must show as well.
  models::RustAuditDependencyReport& report = *run.found.dependency_report;
  const models::RustAuditDependencyReport returned = dependency_report_from_patch(patch);
  merge_dependency_report(report, returned);
  report.manifest_changed = report.manifest_changed || returned.manifest_changed;
  report.lockfile_changed = report.lockfile_changed || returned.lockfile_changed;
  report.requires_review = report.requires_review || returned.requires_review;
  co_return std::nullopt;
}

// The worker's triage of the repaired tree, after a deterministic fix: findings and confidence.
// A failed call only leaves its message as the attempt's artifact.
asio::awaitable<void> triage_repaired_tree(AuditRun& run, std::uint64_t attempt) {
  const std::string artifact = fmt::format("worker_model_output_attempt_{}", attempt);
  run.announce(kStageWorkerRepairTriage);
  run.found.small_model_used = true;
  std::optional<RustWorkerTriage> triage;
  std::string failure;
  try {
    triage = co_await run.call_worker(run.found.checks);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!triage) {
    run.keep_artifact(artifact, "worker model triage failed: " + failure);
    co_return;
  }
  run.keep_model_output(artifact, *triage);
  run.found.findings.insert(run.found.findings.end(), triage->findings.begin(), triage->findings.end());
  run.found.worker_confidence = triage->confidence;
}

}  // namespace

asio::awaitable<std::optional<JobStopSignal>> run_repair_loop(AuditRun& run) {
  AuditFindings& found = run.found;
  const std::uint64_t limit = repair_attempt_limit(run.request);
  for (std::uint64_t attempt = 1; attempt <= limit; ++attempt) {
    if (run.stop_seen()) break;  // the run reports what the attempts so far achieved

    AppliedRepair applied = AppliedRepair::DeterministicFix;
    std::optional<std::string> diagnosis;
    std::optional<std::string> worker_patch;
    if (attempt == 1) diagnosis = co_await apply_deterministic_fix(run);
    if (!diagnosis) {
      applied = AppliedRepair::WorkerPatch;
      run.announce(kStageWorkerRepair);
      found.small_model_used = true;
      std::optional<RustWorkerTriage> triage;
      std::string failure;
      try {
        triage = co_await run.call_worker(found.checks);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (!triage) {
        found.repair_attempts.push_back(
            unapplied_attempt(attempt, "worker model failed: " + failure, "small_model_failed"));
        break;
      }
      run.keep_model_output(fmt::format("worker_model_output_attempt_{}", attempt), *triage);
      if (!triage->parsed_json) {
        found.repair_attempts.push_back(unapplied_attempt(attempt, triage->diagnosis, "small_model_invalid_json"));
        continue;
      }
      found.findings.insert(found.findings.end(), triage->findings.begin(), triage->findings.end());
      found.worker_confidence = triage->confidence;
      if (!usable_patch(triage->patch)) {
        found.repair_attempts.push_back(unapplied_attempt(attempt, triage->diagnosis, "small_model_invalid_diff"));
        continue;
      }
      // A refused patch still shows which dependency files and names it reached for.
      if (found.dependency_report) merge_dependency_report(*found.dependency_report, dependency_report_from_patch(*triage->patch));
      if (const auto refusal = co_await apply_worker_patch(run, *triage->patch)) {
        found.repair_attempts.push_back(
            unapplied_attempt(attempt, triage->diagnosis, "repair_patch_apply_failed: " + *refusal));
        continue;
      }
      diagnosis = std::move(triage->diagnosis);
      worker_patch = std::move(triage->patch);
    }

    run.announce(kStageRerunningChecks);
    std::vector<models::RustAuditCommandResult> rerun = co_await run.run_checks();
    if (const auto stop = run.stop_seen()) co_return stop;
    const bool passed = checks_passed(rerun);
    found.checks = rerun;
    found.checks_after_repair = std::move(rerun);
    std::optional<std::string> failure_mode;
    if (!passed) {
      failure_mode =
          applied == AppliedRepair::WorkerPatch ? "repair_check_failed" : "deterministic_repair_check_failed";
    }
    found.repair_attempts.push_back(RustAuditRepairAttempt{.attempt = attempt,
                                                           .patch_applied = true,
                                                           .checks_passed = passed,
                                                           .diagnosis = std::move(*diagnosis),
                                                           .failure_mode = std::move(failure_mode)});
    if (!passed) continue;

    // cargo rewrites a stale lockfile in every check: that is no repair, unless the job lets
    // repairs change dependencies at all.
    std::optional<std::string> combined =
        co_await run.sandbox.combined_repair_patch(run.request.repair.allow_new_dependencies);
    if (combined) {
      if (auto refusal = co_await check_combined_patch(run, *combined)) {
        found.repair_attempts.back().failure_mode = "combined_repair_patch_refused: " + *refusal;
        found.repair_refusal = std::move(refusal);
        break;
      }
    }
    found.repair_patch = combined ? std::move(combined) : std::move(worker_patch);
    if (found.repair_patch &&
        std::find(found.artifacts.begin(), found.artifacts.end(), "repair_patch") == found.artifacts.end()) {
      found.artifacts.emplace_back("repair_patch");
    }
    if (applied == AppliedRepair::DeterministicFix) {
      co_await triage_repaired_tree(run, attempt);
      if (const auto stop = run.stop_seen()) co_return stop;
    }
    break;
  }
  co_return std::nullopt;
}

}  // namespace zarn::rust_audit
