#pragma once
// One Rust audit job, from archive to report. The pipeline creates the job's sandbox and owns it
// until it returns; it unpacks the repository, applies the submitted diff, keeps a git baseline,
// runs the checks, then repairs them (the repair loop) or triages them once, or, for a failed
// CI run, diagnoses its log without running anything; it asks the reviewer model when the audit
// must be escalated and assembles the result.
//
//   stop? ─> "preparing sandbox" ─> unpack ─> submitted diff ─> stop? ─> hashes, baseline
//     ├─ ci_diagnose: worker triage ─> root cause, likely files, suggested patch ─> review?
//     └─ audit, audit_repair: "running Rust checks" ─> stop? ─> repair loop or one triage
//                                                   ─> escalation ─> review? ─> result
//
// An archive that does not unpack or a diff that does not apply completes the job with the early
// failure result. Model failures never end the run; the sandbox, git, the checks and the repair's
// file work end it with their error. Stop checks sit only where the diagram shows them and inside
// the repair loop; in between, the checks and the model calls see the stop signal themselves, and
// a file call or git command still running a moment after the stop (a work root on a mount that
// stopped answering) is left behind and ends the run stopped wherever it was (blocking_calls.hpp).

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <variant>

#include "core/models/rust_audit_request.hpp"
#include "core/models/rust_audit_result.hpp"
#include "core/types/uuid.hpp"
#include "src/config/environment.hpp"
#include "src/execution/job_stop.hpp"
#include "src/execution/progress_channel.hpp"
#include "src/rust_audit/model_calls.hpp"

namespace zarn::rust_audit {

// What the runtime hands the pipeline for one job.
struct RustAuditJob {
  Uuid job_id;                  // the claimed job's request id
  AuditModelGenerator* models;  // the worker and reviewer generations; outlives the run
  execution::ProgressSender progress;
  execution::JobStopReceiver stop;
  config::Environment env = config::Environment::process();  // the sandbox's and the checks' variables
  // Where the sandboxes go unless ZARN_RUST_AUDIT_WORK_ROOT says otherwise: a folder of the
  // agent's own (Cli::default_rust_audit_work_root_path).
  std::filesystem::path default_work_root;
};

// How a run ended without an error: with its result, or stopped by the signal seen.
struct RustAuditOutcome {
  struct Stopped {
    execution::JobStopSignal signal;  // never Continue
  };
  std::variant<models::RustAuditExecutionResult, Stopped> value;
};

// Runs the whole audit of `request` (its input artifacts already fetched into it). Throws the
// error that failed the run. The sandbox is removed whatever the ending; after a stop the run
// waits for that only a moment, and the removal goes on without it.
boost::asio::awaitable<RustAuditOutcome> execute_rust_audit_job(RustAuditJob job,
                                                                models::RustAuditExecutionRequest request);

}  // namespace zarn::rust_audit
