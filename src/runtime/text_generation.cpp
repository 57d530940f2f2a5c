// Text generation routing: which backend generates a job's text, and the llama-cli settings the
// runtime decides for one request.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <optional>

#include "core/error/error.hpp"
#include "src/async/offload.hpp"
#include "src/async/task.hpp"
#include "src/backends/llama/llama_cli_generation.hpp"
#include "src/backends/llama/llama_completion.hpp"
#include "src/config/error_report.hpp"
#include "src/config/logging.hpp"
#include "src/runtime/llama_cli_runtime.hpp"

namespace zarn::runtime {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// True if the model may call a tool in this turn. Without a choice, tools on the list count as
// offered; a choice that is not a mode counts too, and only the mode None switches them off.
bool offers_tools(const models::ChatExecutionRequest* chat) {
  if (chat == nullptr || chat->tools.empty()) return false;
  if (!chat->tool_choice) return true;
  const auto* mode = std::get_if<models::ChatToolChoiceMode>(&chat->tool_choice->value);
  return mode == nullptr || *mode != models::ChatToolChoiceMode::None;
}

// Chat, Rust audit and OpenClaw turns run without the model's reasoning phase.
bool reasoning_off(const models::NodeJob& job) {
  if (!job.execution) return false;
  // These are positions in the variant's list of alternatives: adding or moving an alternative
  // there changes which jobs match here, without a compile error.
  const std::size_t kind = job.execution->value.index();
  return kind == 1 || kind == 3 || kind == 4;
}

}  // namespace

// Returns a signal only if the job's stop came first. An empty result means go on, whether the
// number was known, has just been learned or could not be learned.
boost::asio::awaitable<std::optional<execution::JobStopSignal>> LlamaCliRuntime::learn_tokens_added_for(
    std::shared_ptr<backends::LlamaServerProcess> server, ModelSource source, execution::JobStopReceiver& stop) const {
  if (server->tokens_added_by_llama_tokenize()) co_return std::nullopt;
  // A failure is left to the count, which tries again and says why it could not.
  auto learned = co_await (async::failure_of(tokens_added_by_llama_tokenize(*server, source)) ||
                           execution::job_stop_requested(stop));
  // Index 1 is the right-hand side of `||`, the stop request; the same holds for the other waits
  // below.
  if (const auto* signal = std::get_if<1>(&learned)) co_return *signal;
  // A cancellation of this coroutine can also end the wait as a failure; without this check it
  // would pass for a failed count and generation would start.
  co_await async::throw_if_cancelled();
  co_return std::nullopt;
}

// Picks the backend in a fixed order: MLX models go to their own helper, others to a resident
// server, and llama-cli is used only when no server could be had. A stop during one of the waits
// gives a Stopped outcome.
boost::asio::awaitable<backends::TextGenerationOutcome> LlamaCliRuntime::run_text_generation(
    const models::NodeJob& job, std::string prompt, const models::ChatExecutionRequest* chat,
    execution::ProgressSender progress, execution::JobStopReceiver stop) const {
  ModelSource source = co_await resolve_model_source(job.model);
  // From here on the request owns the prompt, the progress sender and the stop receiver; the
  // parameters are moved-from. It only points to the job and the chat, which the caller keeps
  // alive.
  backends::GenerationRequest request{
      .job = &job,
      .prompt = std::move(prompt),
      .chat = chat,
      .temperature = offers_tools(chat) ? 0.0f : job.parameters.temperature,
      .stop_sequences = backends::job_stop_sequences(job),
      .progress = std::move(progress),
      .stop = std::move(stop),
      .inference_timeout_secs = inference_timeout_secs_,
      .max_completion_output_bytes = max_completion_output_bytes_,
      .progress_update_min_interval = progress_update_min_interval_,
  };
  if (source.runtime_kind == model_cache::ModelRuntimeKind::Mlx) {
    co_return co_await run_mlx_text_generation(job, std::move(request.prompt), source, chat, request.temperature,
                                               std::move(request.progress), std::move(request.stop));
  }
  // Part of the key under which the server is fetched and later removed, and of the prompt cache's
  // path, so the same value must be used throughout.
  const std::uint32_t context_size = backends::effective_llama_context_size(
      context_size_, min_context_size_, adaptive_context_, request.prompt, job.parameters.max_tokens);

  // A server still starting (its model loading, its health checks) is waited for only while the
  // job may run: a stop or the job's deadline ends the wait, and with it the start.
  auto got = co_await (async::settled(llama_servers_.get_or_spawn(source, context_size)) ||
                       execution::job_stop_requested(request.stop));
  if (const auto* signal = std::get_if<1>(&got)) {
    co_return backends::TextGenerationOutcome{backends::TextGenerationOutcome::Stopped{*signal}};
  }
  async::Settled<std::shared_ptr<backends::LlamaServerProcess>>& spawned = std::get<0>(got);
  if (spawned.failure) {
    // Must come before the fallback: a cancelled wait also shows up as a failure and would
    // otherwise start llama-cli for a job nobody awaits.
    co_await async::throw_if_cancelled();
    spdlog::warn(config::log_line("resident llama.cpp server unavailable; falling back to llama-cli",
                                  {{"model", job.model}, {"error", config::format_error_detail(spawned.failure)}}));
  }
  // Null after a failed start and also when the pool gave no server; both go on to llama-cli
  // below.
  if (std::shared_ptr<backends::LlamaServerProcess> server = spawned.value.value_or(nullptr)) {
    // Learned before generating because it needs the model's file, which may be evicted by the
    // time the output is counted.
    const std::optional<execution::JobStopSignal> stopped_learning =
        co_await learn_tokens_added_for(server, source, request.stop);
    if (stopped_learning) {
      co_return backends::TextGenerationOutcome{backends::TextGenerationOutcome::Stopped{*stopped_learning}};
    }
    const bool cache_prompt = llama_server_cache_prompt_ && backends::job_uses_kv_prefix_cache(job);
    std::exception_ptr failure;
    std::optional<backends::TextGenerationOutcome> outcome;
    // A handler cannot contain `co_await`, so the exception is kept and the server removed after
    // the block.
    try {
      outcome.emplace(co_await server->generate(request, cache_prompt));
    } catch (...) {
      failure = std::current_exception();
    }
    if (outcome) {
      if (auto* done = std::get_if<backends::TextGenerationOutcome::Completed>(&outcome->value)) {
        // Hands the server on with the answer, so that the caller can have the output counted by
        // the process that wrote it.
        done->resident_server = std::move(server);
        co_return std::move(*outcome);
      }
    }
    // A server that failed or was stopped mid-answer may be stuck: the next job starts afresh.
    server.reset();
    co_await llama_servers_.remove(source, context_size);
    // There is no second try with llama-cli: the fallback covers only a server that could not be
    // had, not one that failed while generating.
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*outcome);
  }

  backends::LlamaCliSettings settings{
      .llama_cli_path = llama_cli_path_,
      .context_size = context_size,
      .prompt_cache = std::nullopt,
      .prompt_cache_all = llama_prompt_cache_all_,
      .draft_model = std::nullopt,
      .reasoning_off = reasoning_off(job),
      .threads = threads_,
      .gpu_layers = gpu_layers_,
      .llama_rpc_servers = llama_rpc_servers_,
      .llama_tensor_split = llama_tensor_split_,
  };
  if (backends::job_uses_kv_prefix_cache(job)) {
    settings.prompt_cache = backends::llama_prompt_cache_path(llama_prompt_cache_dir_, source, context_size);
  }
  std::optional<backends::LlamaDraftSettings> draft;
  // The draft settings are read from the server pool's configuration, so without one there is no
  // draft model.
  if (backends::llama_cli_draft_rule_holds(job, request.prompt, context_size_) && llama_servers_.config) {
    draft = backends::llama_server_draft_settings(*llama_servers_.config);
  }
  // With neither a prompt cache nor a draft there are no folders to touch, and the trip to the
  // blocking pool is saved.
  if (settings.prompt_cache || draft) {
    // The prompt cache's folder is made and the model's folder searched for a draft model: both
    // on the blocking pool, in the model's lane, for either folder may not answer; the job's stop
    // ends the wait for them.
    auto prepare = [prompt_cache = settings.prompt_cache, draft, source]() -> std::optional<std::filesystem::path> {
      // Works only on captured copies, since a stop can end the wait, and this coroutine, while
      // the task still hangs.
      if (prompt_cache) {
        // A folder that cannot be made does not fail the job; llama-cli is started with the same
        // path all the same.
        std::error_code ignored;
        std::filesystem::create_directories(prompt_cache->parent_path(), ignored);
      }
      return draft ? backends::llama_draft_model_path_for_source(*draft, source) : std::nullopt;
    };
    auto prepared = co_await (async::offload_in_lane("llama-cli files " + source.descriptor(), std::move(prepare)) ||
                              execution::job_stop_requested(request.stop));
    if (const auto* signal = std::get_if<1>(&prepared)) {
      co_return backends::TextGenerationOutcome{backends::TextGenerationOutcome::Stopped{*signal}};
    }
    // Empty when no draft was wanted or none was found; llama-cli then runs without one.
    settings.draft_model = std::move(std::get<0>(prepared));
  }
  co_return co_await backends::run_llama_cli_generation(std::move(settings), std::move(source), request);
}

// Generates text for a job with another model and returns just the output. The copied job keeps
// its execution kind, so an audit's turns still run with reasoning off.
boost::asio::awaitable<std::string> LlamaCliRuntime::run_text_generation_for_model(
    const models::NodeJob& job, std::string model_id, std::string prompt, execution::JobStopReceiver stop,
    const models::ChatExecutionRequest* chat) const {
  // Lives in this frame until the generation ends, because the request made from it holds a
  // pointer to it.
  models::NodeJob other = job;
  other.model = std::move(model_id);
  // Nobody reads the receiving end, so the progress of this inner generation does not appear as
  // the job's own.
  auto [progress, unread] = execution::progress_channel();
  backends::TextGenerationOutcome outcome =
      co_await run_text_generation(other, std::move(prompt), chat, std::move(progress), std::move(stop));
  if (const auto* stopped = std::get_if<backends::TextGenerationOutcome::Stopped>(&outcome.value)) {
    // The return type has no room for a stop, so it is thrown as an error that names the signal.
    throw Error(fmt::format("generation stopped: {}", execution::variant_name(stopped->signal)));
  }
  co_return std::get<backends::TextGenerationOutcome::Completed>(std::move(outcome.value)).output;
}

}  // namespace zarn::runtime
