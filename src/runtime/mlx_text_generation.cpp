// MLX models answer prompts and chats on resident helpers, or on one helper run per request
// when resident helpers are off or cannot be started.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include <exception>

#include "src/async/task.hpp"
#include "src/backends/job_cache_key.hpp"
#include "src/backends/mlx/mlx_generation.hpp"
#include "src/config/error_report.hpp"
#include "src/config/logging.hpp"
#include "src/runtime/llama_cli_runtime.hpp"

namespace zarn::runtime {

using namespace boost::asio::experimental::awaitable_operators;

boost::asio::awaitable<backends::TextGenerationOutcome> LlamaCliRuntime::run_mlx_text_generation(
    const models::NodeJob& job, std::string prompt, const ModelSource& source,
    const models::ChatExecutionRequest* chat, float temperature, execution::ProgressSender progress,
    execution::JobStopReceiver stop) const {
  const backends::MlxGenerationRequest request{.job = &job,
                                               .chat = chat,
                                               .input = backends::mlx_generation_input(prompt, chat),
                                               .temperature = temperature,
                                               .stop_sequences = backends::mlx_stop_sequences(job.parameters),
                                               .inference_timeout_secs = inference_timeout_secs_,
                                               .max_output_bytes = max_completion_output_bytes_,
                                               .progress_min_interval = progress_update_min_interval_};
  const std::string model = backends::mlx_model_reference(source);
  const auto executor = co_await boost::asio::this_coro::executor;

  // A helper still starting (its interpreter's file on a mount that stopped answering) is waited
  // for only while the job may run: a stop ends the wait, and with it the start.
  auto got = co_await (async::settled(mlx_workers_->get_or_spawn(model, mlx_python_path_, backends::job_cache_key(job),
                                                                 executor)) ||
                       execution::job_stop_requested(stop));
  if (const auto* signal = std::get_if<1>(&got)) {
    co_return backends::TextGenerationOutcome{backends::TextGenerationOutcome::Stopped{*signal}};
  }
  std::shared_ptr<backends::MlxWorkerProcess> worker = std::get<0>(got).value.value_or(nullptr);
  if (const std::exception_ptr unavailable = std::get<0>(got).failure) {
    co_await async::throw_if_cancelled();
    spdlog::warn(config::log_line("resident MLX helper unavailable; falling back to per-request helper",
                                  {{"model", model}, {"error", config::format_error_detail(unavailable)}}));
  }
  if (!worker) {
    auto outcome = co_await backends::run_mlx_helper_generation(mlx_python_path_, model, request, std::move(progress),
                                                                std::move(stop));
    co_return outcome;
  }

  // A job stopped while it waits behind another has not touched the helper, which stays.
  auto waited = co_await backends::wait_for_mlx_worker(*worker, stop);
  if (auto* signal = std::get_if<execution::JobStopSignal>(&waited)) {
    co_return backends::TextGenerationOutcome{backends::TextGenerationOutcome::Stopped{*signal}};
  }
  std::optional<backends::TextGenerationOutcome> outcome;
  std::exception_ptr failure;
  try {
    async::AsyncLock held = std::move(std::get<async::AsyncLock>(waited));
    outcome = co_await backends::generate_on_mlx_worker(worker, std::move(held), request, std::move(progress),
                                                        std::move(stop));
  } catch (...) {
    failure = std::current_exception();
  }
  worker.reset();
  // A helper that failed or was stopped may hold a half-answered request: none of the model's
  // helpers is trusted again, and the next job starts a fresh one.
  if (failure || std::holds_alternative<backends::TextGenerationOutcome::Stopped>(outcome->value)) {
    mlx_workers_->remove(model);
  }
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*outcome);
}

}  // namespace zarn::runtime
