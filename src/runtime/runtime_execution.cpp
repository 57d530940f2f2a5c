// The runtime as the backends of job execution: generation, embeddings and token counts from
// its own pools and tools.

#include <utility>

#include "src/runtime/job_execution.hpp"
#include "src/runtime/llama_cli_runtime.hpp"
#include "src/runtime/openclaw_route.hpp"
#include "src/runtime/rust_audit_route.hpp"

namespace zarn::runtime {
namespace {

namespace asio = boost::asio;
using execution::JobExecutionOutcome;
using execution::PreparedJob;

// One job's view of the runtime; lives for one execute call.
// The audit's worker and reviewer generations, on the node's own models with the job's sampling.
class RuntimeAuditModels final : public rust_audit::AuditModelGenerator {
 public:
  // Keeps references to the runtime and the job, so the object must not outlive either; the stop
  // receiver is its own.
  RuntimeAuditModels(const LlamaCliRuntime& runtime, const models::NodeJob& job, execution::JobStopReceiver stop)
      : runtime_(runtime), job_(job), stop_(std::move(stop)) {}

  // Generates with `model_id` in place of the job's model. The null chat offers no tools, so the
  // job's own temperature applies. A stopped generation comes back as a thrown Error, not as an
  // outcome, because the audit expects plain text.
  asio::awaitable<std::string> generate(std::string model_id, std::string prompt) override {
    co_return co_await runtime_.run_text_generation_for_model(job_, std::move(model_id), std::move(prompt), stop_,
                                                              nullptr);
  }

 private:
  const LlamaCliRuntime& runtime_;
  const models::NodeJob& job_;
  // Passed on as a copy by each `generate`, so that later generations of the same audit still see
  // the stop.
  execution::JobStopReceiver stop_;
};

// Ties one job's generation to the count that follows it: `run_text_generation` leaves the
// answering server in `job_server_`, and `count_tokens` offers that server first. The calls
// therefore depend on their order.
class RuntimeExecutionBackends final : public JobExecutionBackends {
 public:
  RuntimeExecutionBackends(const LlamaCliRuntime& runtime,
                           std::optional<rust_audit::RustAuditTransferContext> artifacts)
      : runtime_(runtime), artifacts_(std::move(artifacts)) {}

  asio::awaitable<backends::TextGenerationOutcome> run_text_generation(const models::NodeJob& job, std::string prompt,
                                                                       const models::ChatExecutionRequest* chat,
                                                                       execution::ProgressSender progress,
                                                                       execution::JobStopReceiver stop) override {
    backends::TextGenerationOutcome outcome =
        co_await runtime_.run_text_generation(job, std::move(prompt), chat, std::move(progress), std::move(stop));
    const auto* done = std::get_if<backends::TextGenerationOutcome::Completed>(&outcome.value);
    // Overwritten with null when the outcome is not Completed, so that a later count does not ask
    // the server of an earlier generation.
    job_server_ = done != nullptr ? done->resident_server : nullptr;
    co_return outcome;
  }

  asio::awaitable<std::vector<float>> embed_input(const models::NodeJob& job, std::string input,
                                                  std::size_t dimensions) override {
    co_return co_await runtime_.embed_input(job, std::move(input), dimensions);
  }

  asio::awaitable<std::uint32_t> count_tokens(const PreparedJob& prepared, std::string_view text,
                                              std::string_view phase, std::string_view request_id) override {
    // `job_server_` is passed as a copy, so one generation can be followed by several counts.
    // While it is null, as before the first generation, the count looks for a running server of
    // the source and then turns to llama-tokenize. A failed count becomes an estimate instead of
    // an error.
    co_return co_await runtime_.count_tokens_with_source_or_estimate(prepared.source, text, phase, request_id,
                                                                     job_server_);
  }

  asio::awaitable<JobExecutionOutcome> execute_rust_audit(const models::NodeJob& job, const PreparedJob& prepared,
                                                          const PreparedJob::RustAudit& audit,
                                                          execution::ProgressSender progress,
                                                          execution::JobStopReceiver stop) override {
    // Copies `stop` before the route below moves it away; built after the route, the models would
    // hold a moved-from receiver.
    RuntimeAuditModels audit_models(runtime_, job, stop);
    // The route has its own copies of the job, the source and the request, but only a bare pointer
    // to `audit_models`. `env` is not named here, so its default, the process environment,
    // applies.
    RustAuditRoute route{.job = job,
                         .source = prepared.source,
                         .tokens_in = prepared.tokens_in,
                         .request = audit.request,
                         .progress = std::move(progress),
                         .stop = std::move(stop),
                         .transfer = artifacts_,
                         .models = &audit_models,
                         .default_work_root = runtime_.rust_audit_work_root()};
    // Must be awaited here: the awaitable starts only when awaited, and handing it back with a
    // plain return would destroy `audit_models` before the audit used it.
    co_return co_await execute_rust_audit_route(runtime_, std::move(route));
  }

  asio::awaitable<JobExecutionOutcome> execute_openclaw(const models::NodeJob& job, const PreparedJob& prepared,
                                                        const PreparedJob::OpenClaw& session,
                                                        execution::ProgressSender progress,
                                                        execution::JobStopReceiver stop) override {
    co_return co_await execute_openclaw_job(runtime_, job, prepared, session, std::move(progress), std::move(stop));
  }

  std::size_t max_completion_output_bytes() const override { return runtime_.max_completion_output_bytes(); }

 private:
  const LlamaCliRuntime& runtime_;
  std::optional<rust_audit::RustAuditTransferContext> artifacts_;
  // The resident server of the job's last generation, whose output is counted next.
  std::shared_ptr<backends::LlamaServerProcess> job_server_;
};

}  // namespace

// `job` and `prepared` are references, so the caller must keep both alive, and the runtime too,
// until the awaitable has finished.
asio::awaitable<JobExecutionOutcome> LlamaCliRuntime::execute(
    const models::NodeJob& job, const PreparedJob& prepared, execution::ProgressSender progress,
    execution::JobStopReceiver stop, std::optional<rust_audit::RustAuditTransferContext> artifacts) const {
  // Made anew for each call, so no resident server carries over from one job to the next; it lives
  // in this coroutine's frame until the job's outcome is there.
  RuntimeExecutionBackends backends(*this, std::move(artifacts));
  co_return co_await execute_prepared_job(backends, job, prepared, std::move(progress), std::move(stop));
}

}  // namespace zarn::runtime
