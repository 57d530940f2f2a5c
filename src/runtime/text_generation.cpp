// Text generation routing: which backend runs one generation for a job, and with what sampling.

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "core/error/error.hpp"
#include "src/backends/llama/llama_cli_generation.hpp"
#include "src/runtime/llama_cli_runtime.hpp"

namespace zarn::runtime {
namespace {

namespace asio = boost::asio;
using backends::TextGenerationOutcome;

bool tool_choice_is_none(const models::ChatExecutionRequest& chat) {
  if (!chat.tool_choice) return false;
  const auto* mode = std::get_if<models::ChatToolChoiceMode>(&chat.tool_choice->value);
  return mode != nullptr && *mode == models::ChatToolChoiceMode::None;
}

// A chat that may call tools is sampled greedily: the protocol's JSON leaves no room for chance.
float generation_temperature(const models::NodeJob& job, const models::ChatExecutionRequest* chat) {
  if (chat != nullptr && !chat->tools.empty() && !tool_choice_is_none(*chat)) return 0.0F;
  return job.parameters.temperature;
}

// Reasoning is switched off for every payload a program reads back (chat, audit, OpenClaw).
bool reasoning_off_for(const models::NodeJob& job) {
  if (!job.execution) return false;
  return std::holds_alternative<models::ChatExecutionRequest>(job.execution->value) ||
         std::holds_alternative<Box<models::RustAuditExecutionRequest>>(job.execution->value) ||
         std::holds_alternative<Box<models::OpenClawExecutionRequest>>(job.execution->value);
}

bool job_uses_prompt_cache(const models::NodeJob& job) { return job.kv_cache_policy != "none"; }

}  // namespace

asio::awaitable<TextGenerationOutcome> LlamaCliRuntime::run_text_generation(const models::NodeJob& job,
                                                                           std::string prompt,
                                                                           const models::ChatExecutionRequest* chat,
                                                                           execution::ProgressSender progress,
                                                                           execution::JobStopReceiver stop) const {
  const ModelSource source = co_await resolve_model_source(job.model);
  const float temperature = generation_temperature(job, chat);
  if (source.runtime_kind == model_cache::ModelRuntimeKind::Mlx) {
    throw Error(fmt::format("MLX generation for model '{}' is not available in this build of the agent", job.model));
  }
  const std::uint32_t context_size = backends::effective_llama_context_size(
      context_size_, min_context_size_, adaptive_context_, prompt, job.parameters.max_tokens);

  backends::LlamaCliArgs args;
  args.context_size = context_size;
  if (job_uses_prompt_cache(job)) {
    args.prompt_cache = backends::llama_prompt_cache_path(llama_prompt_cache_dir_, source, context_size);
    if (args.prompt_cache) {
      std::error_code ignored;  // a cache directory that cannot be made only costs the cache
      std::filesystem::create_directories(args.prompt_cache->parent_path(), ignored);
      args.prompt_cache_all = llama_prompt_cache_all_;
    }
  }
  args.max_tokens = job.parameters.max_tokens;
  args.temperature = temperature;
  args.top_p = job.parameters.top_p;
  args.seed = job.parameters.seed;
  if (backends::llama_draft_rule_holds(job.adaptive_speculative_decoding, job.parameters.max_tokens, context_size_,
                                       prompt)) {
    const backends::LlamaDraftSettings draft{llama_servers_.config->llama_draft_model_path,
                                             llama_servers_.config->llama_draft_model_map,
                                             llama_servers_.config->llama_auto_draft_model};
    args.draft_model = backends::llama_draft_model_path_for_source(draft, source);
  }
  args.stop_sequences = backends::job_stop_sequences(job.parameters);
  args.reasoning_off = reasoning_off_for(job);
  args.threads = threads_;
  args.gpu_layers = gpu_layers_;
  args.rpc_servers = llama_rpc_servers_;
  args.tensor_split = llama_tensor_split_;
  args.source = source;

  backends::LlamaCliRun run{.program = llama_cli_path_,
                            .args = std::move(args),
                            .prompt = std::move(prompt),
                            .job = &job,
                            .chat = chat,
                            .inference_timeout_secs = inference_timeout_secs_,
                            .max_completion_output_bytes = max_completion_output_bytes_,
                            .progress_update_min_interval = progress_update_min_interval_};
  co_return co_await backends::run_llama_cli_generation(std::move(run), std::move(progress), std::move(stop));
}

asio::awaitable<TextGenerationOutcome::Completed> LlamaCliRuntime::run_text_generation_for_model(
    const models::NodeJob& job, std::string model_id, std::string prompt, execution::JobStopReceiver stop,
    const models::ChatExecutionRequest* chat) const {
  models::NodeJob other = job;
  other.model = std::move(model_id);
  // Nobody reads this generation's progress; the receiver is held so that sending never fails.
  auto [progress, unread] = execution::progress_channel();
  TextGenerationOutcome outcome =
      co_await run_text_generation(other, std::move(prompt), chat, std::move(progress), std::move(stop));
  if (auto* halted = std::get_if<TextGenerationOutcome::Stopped>(&outcome.value)) {
    throw Error(fmt::format("generation stopped: {}", execution::variant_name(halted->signal)));
  }
  co_return std::move(std::get<TextGenerationOutcome::Completed>(outcome.value));
}

}  // namespace zarn::runtime
