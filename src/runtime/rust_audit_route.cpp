/*
 * Runs a Rust audit job and turns how it ends into a job outcome. The entry function notes the
 * start time, checks for a stop and hands over to `run_route`, which resolves the artifacts, runs
 * the pipeline and passes a finished result to `completed`. The route stays in the entry
 * function's frame and the helpers only borrow it, so each step must be awaited before that
 * function returns. Standard exceptions from any step meet in one handler and become a Failed
 * outcome.
 */
#include "src/runtime/rust_audit_route.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include "core/wire/codec.hpp"
#include "src/rust_audit/audit_pipeline.hpp"

namespace zarn::runtime {

namespace asio = boost::asio;
using execution::JobExecutionOutcome;
using execution::JobStopSignal;

namespace {

// The audit's result as the job's completion.
asio::awaitable<JobExecutionOutcome> completed(const LlamaCliRuntime& runtime, const RustAuditRoute& route,
                                               models::RustAuditExecutionResult result,
                                               std::chrono::steady_clock::time_point started) {
  // Written out first, because `result` itself is moved into the completion at the end.
  std::string output = wire::to_json_pretty(result);
  const std::string request_id = route.job.request_id.to_string();
  // The count only views `output`, so the string may be moved into the completion only afterwards.
  // Should counting fail, an estimate is used and the finished audit is kept.
  const std::uint32_t tokens_out =
      co_await runtime.count_tokens_with_source_or_estimate(route.source, output, "rust_audit_completion", request_id);
  models::NodeJobCompletionRequest completion;
  completion.claim_id = route.job.claim_id;
  completion.tokens_in = route.tokens_in;
  completion.output = std::move(output);
  completion.tokens_out = tokens_out;
  // The clock is read after the count, so the duration covers artifacts, audit and counting.
  // Fractions are cut off: 1999.9 ms is reported as 1999.
  completion.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  completion.finish_reason = models::InferenceFinishReason::Stop;
  completion.execution_result = models::InferenceExecutionResult{Box<models::RustAuditExecutionResult>(std::move(result))};
  co_return JobExecutionOutcome{JobExecutionOutcome::Completed{std::move(completion)}};
}

asio::awaitable<JobExecutionOutcome> run_route(const LlamaCliRuntime& runtime, RustAuditRoute& route,
                                               std::chrono::steady_clock::time_point started) {
  models::RustAuditExecutionRequest request =
      co_await rust_audit::resolve_rust_audit_artifacts(route.request, route.transfer);
  // The fields are copied, not moved, out of the route: `completed` still reads its job, source
  // and input tokens.
  rust_audit::RustAuditJob job{.job_id = route.job.request_id,
                               .models = route.models,
                               .progress = route.progress,
                               .stop = route.stop,
                               .env = route.env,
                               .default_work_root = route.default_work_root};
  rust_audit::RustAuditOutcome outcome = co_await rust_audit::execute_rust_audit_job(std::move(job), std::move(request));
  if (auto* stopped = std::get_if<rust_audit::RustAuditOutcome::Stopped>(&outcome.value)) {
    co_return JobExecutionOutcome{JobExecutionOutcome::Stopped{stopped->signal}};
  }
  // Whatever is not Stopped must hold a result; otherwise `std::get` throws, and the job ends as
  // Failed.
  auto& result = std::get<models::RustAuditExecutionResult>(outcome.value);
  JobExecutionOutcome done = co_await completed(runtime, route, std::move(result), started);
  co_return done;
}

}  // namespace

asio::awaitable<JobExecutionOutcome> execute_rust_audit_route(const LlamaCliRuntime& runtime, RustAuditRoute route) {
  const auto started = std::chrono::steady_clock::now();
  // Checked before the artifacts are fetched, so that a job already stopped costs no transfer.
  if (const JobStopSignal signal = route.stop.current(); signal != JobStopSignal::Continue) {
    co_return JobExecutionOutcome{JobExecutionOutcome::Stopped{signal}};
  }
  std::exception_ptr failure;
  try {
    JobExecutionOutcome outcome = co_await run_route(runtime, route, started);
    co_return outcome;
  } catch (const std::exception&) {
    // Keeps the exception with its real type, so the failure can be classed once the handler is
    // left.
    failure = std::current_exception();
  }
  co_return JobExecutionOutcome{JobExecutionOutcome::Failed{models::JobExecutionFailure::from_runtime_error(failure)}};
}

}  // namespace zarn::runtime
