#include "src/jobs/job_executor.hpp"

#include <utility>

namespace zarn::jobs {
namespace {

namespace asio = boost::asio;
using execution::JobExecutionOutcome;

class RuntimeJobExecutor final : public JobExecutor {
 public:
  explicit RuntimeJobExecutor(runtime::LlamaCliRuntime runtime) : runtime_(std::move(runtime)) {}

  asio::awaitable<void> maybe_prefill_warm_job(const models::NodeJob&, const execution::PreparedJob&) override {
    co_return;
  }

  asio::awaitable<JobExecutionOutcome> execute(const models::NodeJob& job, const execution::PreparedJob& prepared,
                                               execution::ProgressSender progress,
                                               execution::JobStopReceiver stop) override {
    co_return co_await runtime_.execute(job, prepared, std::move(progress), std::move(stop));
  }

 private:
  runtime::LlamaCliRuntime runtime_;
};

}  // namespace

std::shared_ptr<JobExecutor> default_job_executor(const runtime::LlamaCliRuntime& runtime) {
  return std::make_shared<RuntimeJobExecutor>(runtime);
}

}  // namespace zarn::jobs
