// Prompt prefill: a job's rendered prompt placed in its resident server slot while the job's
// `prepare` report is out, so that the generation starts from a warm cache.

#include "src/runtime/prefill_warmup.hpp"

#include <spdlog/spdlog.h>

#include <chrono>

#include "core/text/text.hpp"
#include "src/async/time.hpp"
#include "src/backends/llama/llama_completion.hpp"
#include "src/config/error_report.hpp"
#include "src/config/logging.hpp"
#include "src/runtime/llama_cli_runtime.hpp"

namespace zarn::runtime {

namespace {

constexpr std::uint64_t kDefaultPrefillBudgetMs = 150;

}  // namespace

std::uint64_t prefill_warmup_budget_ms(const config::Environment& env) {
  const std::optional<std::string> value = env.text("ZARN_PREFILL_WARMUP_BUDGET_MS");
  if (!value) return kDefaultPrefillBudgetMs;
  return text::parse_unsigned(text::trim(*value), UINT64_MAX).value_or(kDefaultPrefillBudgetMs);
}

boost::asio::awaitable<void> LlamaCliRuntime::maybe_prefill_warm_job(const models::NodeJob& job,
                                                                     const execution::PreparedJob& prepared) const {
  if (job.prefill_warm != true || !llama_server_cache_prompt_ || !backends::job_uses_kv_prefix_cache(job)) co_return;
  const std::string* prompt = execution::prepared_prompt(prepared);
  if (prompt == nullptr) co_return;
  const std::uint64_t budget_ms = prefill_warmup_budget_ms(environment_);
  if (budget_ms == 0) co_return;

  // A budget beyond what a timer can hold waits as long as one can.
  const auto budget = std::chrono::duration_cast<std::chrono::milliseconds>(async::saturating_milliseconds(budget_ms));
  const std::exception_ptr failure = co_await async::failure_of(prefill_warm_prompt(job, *prompt, budget));
  if (failure) {
    // A shutdown ends the job's preparation here; anything else only costs the job a warm slot.
    co_await async::throw_if_cancelled();
    spdlog::debug(config::log_line("prefill warmup skipped", {{"request_id", job.request_id.to_string()},
                                                              {"model", job.model},
                                                              {"error", config::format_error_detail(failure)}}));
    co_return;
  }
  spdlog::debug(config::log_line("completed prefill warmup",
                                 {{"request_id", job.request_id.to_string()}, {"model", job.model}}));
}

boost::asio::awaitable<void> LlamaCliRuntime::prefill_warm_prompt(const models::NodeJob& job, std::string prompt,
                                                                  std::chrono::milliseconds budget) const {
  const ModelSource source = co_await resolve_model_source(job.model);
  // An MLX model never generates on a llama-server: starting one would only cost the job time.
  if (source.runtime_kind != model_cache::ModelRuntimeKind::Gguf) co_return;
  const std::uint32_t context_size = backends::effective_llama_context_size(
      context_size_, min_context_size_, adaptive_context_, prompt, job.parameters.max_tokens);
  const std::shared_ptr<backends::LlamaServerProcess> server = co_await llama_servers_.get_or_spawn(source, context_size);
  if (!server) co_return;
  if (job.hot_slot_count) co_await server->warm_hot_slots(*job.hot_slot_count);
  co_await server->prefill_prompt(job, std::move(prompt), budget, llama_server_cache_prompt_);
}

}  // namespace zarn::runtime
