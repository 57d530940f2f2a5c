/*
 * Forwards a job's prefill and execution to the agent's runtime, adding for Rust audit jobs the
 * session and connections that artifact transfer needs. The job runner takes this executor from
 * the factory when its seams bring none, and awaits the prefill before execution. Both calls read
 * one report context, copied at construction.
 */
#include "src/jobs/job_executor.hpp"

#include <utility>

#include "src/context/shared_session.hpp"

namespace zarn::jobs {
namespace {

namespace asio = boost::asio;
using execution::JobExecutionOutcome;

class RuntimeJobExecutor final : public JobExecutor {
 public:
  explicit RuntimeJobExecutor(JobReportContext context) : context_(std::move(context)) {}

  asio::awaitable<void> maybe_prefill_warm_job(const models::NodeJob& job,
                                               const execution::PreparedJob& prepared) override {
    co_await context_.agent.runtime.maybe_prefill_warm_job(job, prepared);
  }

  // `job` and `prepared` are held by reference across suspensions, so the caller keeps both alive
  // until the call ends.
  asio::awaitable<JobExecutionOutcome> execute(const models::NodeJob& job, const execution::PreparedJob& prepared,
                                               execution::ProgressSender progress,
                                               execution::JobStopReceiver stop) override {
    std::optional<rust_audit::RustAuditTransferContext> artifacts;
    if (std::holds_alternative<execution::PreparedJob::RustAudit>(prepared.kind)) {
      // An error here leaves before the runtime starts; `JobFlow::execute` turns it into a
      // `Failed` outcome.
      const context::AgentSession session =
          co_await context::resolve_job_session(context_.agent.session, context_.claimed.session);
      const rust_audit::ArtifactSession signer{.node_id = session.node_id, .node_secret = session.node_secret};
      // `signer` is captured by copy because it ends with this block, before the runtime runs.
      artifacts.emplace(rust_audit::RustAuditTransferContext{.client = context_.agent.http_client,
                                                             .pool = context_.agent.control_plane_pool,
                                                             .job_id = job.request_id,
                                                             .job_session = [signer] { return signer; }});
    }
    co_return co_await context_.agent.runtime.execute(job, prepared, std::move(progress), std::move(stop),
                                                      std::move(artifacts));
  }

 private:
  JobReportContext context_;
};

}  // namespace

std::shared_ptr<JobExecutor> default_job_executor(const JobReportContext& context) {
  return std::make_shared<RuntimeJobExecutor>(context);
}

}  // namespace zarn::jobs
