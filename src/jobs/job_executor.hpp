#pragma once
// JobExecutor: the job runner's calls into the runtime for one prepared job: the prompt's
// prefill on the resident server while the `prepare` report is out, and the execution itself.
// The runtime's own executor is the default; tests script one (chunks, delays, errors, stops).

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "core/models/job_claim.hpp"
#include "src/execution/execution_outcome.hpp"
#include "src/execution/job_stop.hpp"
#include "src/execution/prepared_job.hpp"
#include "src/execution/progress_channel.hpp"

namespace zarn::jobs {

// Implementations are shared by the jobs that run at the same time: thread-safe.
class JobExecutor {
 public:
  virtual ~JobExecutor() = default;

  // Warms the job's prompt on its resident server slot. Never fails the job.
  virtual boost::asio::awaitable<void> maybe_prefill_warm_job(const models::NodeJob& job,
                                                              const execution::PreparedJob& prepared) = 0;

  // Runs the prepared job under `stop` (which it owns), sending progress on `progress`. Never
  // throws: every failure is a `Failed` outcome.
  virtual boost::asio::awaitable<execution::JobExecutionOutcome> execute(const models::NodeJob& job,
                                                                        const execution::PreparedJob& prepared,
                                                                        execution::ProgressSender progress,
                                                                        execution::JobStopReceiver stop) = 0;
};

// The node's own execution. This build has no inference backends yet: a job that is not stopped
// fails with "local inference is not available in this build of the agent" (`runtime_failure`),
// and there is no resident server to prefill.
std::shared_ptr<JobExecutor> default_job_executor();

}  // namespace zarn::jobs
