// The runtime as the backends of job execution: generation, embeddings and token counts from
// its own pools and tools.

#include <utility>

#include "src/runtime/job_execution.hpp"
#include "src/runtime/llama_cli_runtime.hpp"

namespace zarn::runtime {
namespace {

namespace asio = boost::asio;
using execution::JobExecutionOutcome;
using execution::PreparedJob;

// One job's view of the runtime; lives for one execute call.
class RuntimeExecutionBackends final : public JobExecutionBackends {
 public:
  explicit RuntimeExecutionBackends(const LlamaCliRuntime& runtime) : runtime_(runtime) {}

  asio::awaitable<backends::TextGenerationOutcome> run_text_generation(const models::NodeJob& job, std::string prompt,
                                                                       const models::ChatExecutionRequest* chat,
                                                                       execution::ProgressSender progress,
                                                                       execution::JobStopReceiver stop) override {
    co_return co_await runtime_.run_text_generation(job, std::move(prompt), chat, std::move(progress), std::move(stop));
  }

  asio::awaitable<std::vector<float>> embed_input(const models::NodeJob& job, std::string input,
                                                  std::size_t dimensions) override {
    co_return co_await runtime_.embed_input(job, std::move(input), dimensions);
  }

  asio::awaitable<std::uint32_t> count_tokens(const PreparedJob& prepared, std::string_view text,
                                              std::string_view phase, std::string_view request_id) override {
    co_return co_await runtime_.count_tokens_with_source_or_estimate(prepared.source, text, phase, request_id);
  }

  asio::awaitable<JobExecutionOutcome> execute_rust_audit(const models::NodeJob&, const PreparedJob&,
                                                          const PreparedJob::RustAudit&, execution::ProgressSender,
                                                          execution::JobStopReceiver) override {
    co_return unavailable("Rust audit jobs are not available in this build of the agent");
  }

  asio::awaitable<JobExecutionOutcome> execute_openclaw(const models::NodeJob&, const PreparedJob&,
                                                        const PreparedJob::OpenClaw&, execution::ProgressSender,
                                                        execution::JobStopReceiver) override {
    co_return unavailable("OpenClaw jobs are not available in this build of the agent");
  }

  std::size_t max_completion_output_bytes() const override { return runtime_.max_completion_output_bytes(); }

 private:
  static JobExecutionOutcome unavailable(std::string message) {
    return JobExecutionOutcome{JobExecutionOutcome::Failed{
        models::JobExecutionFailure(models::NodeJobFailureClass::RuntimeFailure, std::move(message))}};
  }

  const LlamaCliRuntime& runtime_;
};

}  // namespace

asio::awaitable<JobExecutionOutcome> LlamaCliRuntime::execute(const models::NodeJob& job, const PreparedJob& prepared,
                                                             execution::ProgressSender progress,
                                                             execution::JobStopReceiver stop) const {
  RuntimeExecutionBackends backends(*this);
  co_return co_await execute_prepared_job(backends, job, prepared, std::move(progress), std::move(stop));
}

}  // namespace zarn::runtime
