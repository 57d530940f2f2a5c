#pragma once
// The job runner: one claimed job from its hand-over by the claim loop to its last report.
//
//   preparing ──model unknown──> `fail` (local prepare failure) ─────────────────────────> done
//      │ model in use from its resolution on
//   reporting prepare (with prefill and microbatch wait) ──rejected──> model staged again,
//      │                                                               `fail` ──────────> done
//   running: progress reporter started, deadline watcher armed, execution
//      │
//   ending: model staged again, then by the outcome:
//      Completed ─> artifacts uploaded, `complete`, usage receipt, clean-up, issues resolved
//      Failed ────> tool-failure artifact when due, `fail`, issue runtime_execute_failed
//      Stopped ───> `cancel` (control-plane cancel) or `fail` (shutdown, deadline, continue)
//      │
//   done: completion signalled, progress reporter joined
//
// Exactly one outcome report per job. A report that fails after its retries (or at once on a
// session rejection) ends the call with its error, as does a failed artifact upload or
// tool-failure artifact write or removal; the supervisor logs it.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "src/context/agent_context.hpp"
#include "src/context/job_state.hpp"
#include "src/execution/job_stop.hpp"
#include "src/jobs/job_executor.hpp"
#include "src/jobs/report_delivery.hpp"
#include "src/status/diagnostics_registry.hpp"

namespace zarn::jobs {

// The calls through which the job runner reaches beyond itself; tests script them.
struct JobRunnerSeams {
  std::shared_ptr<JobExecutor> executor;  // null: the runtime's own
  ReportRetryWait report_retry_wait;      // empty: plain timers
};

// Runs in the job's own task and returns once the job's ending is complete. `registry` takes the
// runtime issues of the job's model (none are raised without one); `jobs` gives the active-job
// count of progress telemetry. Neither removes the job from the running jobs nor changes their
// count: the job's task does both when this returns.
boost::asio::awaitable<void> handle_job(context::ClaimedJob claimed, context::AgentRuntimeContext context,
                                        execution::JobStopReceiver stop,
                                        std::shared_ptr<status::AgentDiagnosticsRegistry> registry,
                                        context::SharedJobStateHandle jobs, JobRunnerSeams seams = {});

}  // namespace zarn::jobs
