#include "src/jobs/job_executor.hpp"

namespace zarn::jobs {
namespace {

namespace asio = boost::asio;
using execution::JobExecutionOutcome;
using execution::JobStopSignal;

class BackendlessJobExecutor final : public JobExecutor {
 public:
  asio::awaitable<void> maybe_prefill_warm_job(const models::NodeJob&, const execution::PreparedJob&) override {
    co_return;
  }

  asio::awaitable<JobExecutionOutcome> execute(const models::NodeJob&, const execution::PreparedJob&,
                                               execution::ProgressSender, execution::JobStopReceiver stop) override {
    const JobStopSignal signal = stop.current();
    if (signal != JobStopSignal::Continue) co_return JobExecutionOutcome{JobExecutionOutcome::Stopped{signal}};
    co_return JobExecutionOutcome{JobExecutionOutcome::Failed{models::JobExecutionFailure(
        models::NodeJobFailureClass::RuntimeFailure, "local inference is not available in this build of the agent")}};
  }
};

}  // namespace

std::shared_ptr<JobExecutor> default_job_executor() { return std::make_shared<BackendlessJobExecutor>(); }

}  // namespace zarn::jobs
