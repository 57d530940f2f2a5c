#include "src/runtime/token_counting.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>

#include "core/crypto/digest.hpp"
#include "core/error/error.hpp"
#include "core/json/utf8.hpp"
#include "core/text/text.hpp"
#include "src/config/error_report.hpp"
#include "src/config/logging.hpp"
#include "src/async/offload.hpp"
#include "src/async/process_run.hpp"
#include "src/async/task.hpp"
#include "src/async/time.hpp"
#include "src/backends/llama/llama_args.hpp"
#include "src/backends/llama/llama_tokenize.hpp"
#include "src/backends/llama/tool_output.hpp"
#include "src/backends/mlx/mlx_helper.hpp"
#include "src/model_cache/hugging_face_cache.hpp"
#include "src/runtime/llama_cli_runtime.hpp"

namespace zarn::runtime {

namespace {

constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint32_t>::max();
// Tokenizing is quick next to generating, even for a long text on a large vocabulary: a server
// that has not answered by then is busy or stuck, and llama-tokenize counts instead.
constexpr std::chrono::seconds kResidentTokenizeWait{2};

// The hub cache's folder of a repository may lie on a mount that stopped answering: its lookups
// take turns on the blocking pool, and a stopped job leaves one that hangs.
std::string hub_lane(const std::string& repository) { return "hub cache " + repository; }

boost::asio::awaitable<std::optional<std::filesystem::path>> cached_gguf_model(const std::string& repository) {
  auto find = [repository] {
    return model_cache::resolve_hugging_face_cached_model_path_with_artifact(repository, std::nullopt, std::nullopt);
  };
  co_return co_await async::offload_in_lane(hub_lane(repository), std::move(find));
}

}  // namespace

std::string token_count_cache_key(const model_cache::ModelSource& source, std::string_view text) {
  return fmt::format("{}:{}:{}", source.descriptor(), crypto::sha256_hex(text), text.size());
}

std::uint32_t estimate_token_count(std::string_view text) noexcept {
  if (text::trim(text).empty()) return 0;
  const std::size_t tokens = text.size() / 4 + (text.size() % 4 != 0 ? 1 : 0);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(tokens, kMaxCount));
}

boost::asio::awaitable<std::uint32_t> LlamaCliRuntime::count_tokens_with_source_or_estimate(
    const ModelSource& source, std::string_view text, std::string_view phase, std::string_view request_id,
    std::shared_ptr<backends::LlamaServerProcess> job_server) const {
  std::exception_ptr failure;
  try {
    const std::uint32_t counted = co_await count_tokens_with_source(source, text, std::move(job_server));
    co_return counted;
  } catch (...) {
    failure = std::current_exception();
  }
  const std::uint32_t estimate = estimate_token_count(text);
  spdlog::warn(config::log_line("token counting failed; using heuristic estimate to keep inference serving",
                                {{"error", config::format_error_detail(failure)},
                                 {"request_id", std::string(request_id)},
                                 {"phase", std::string(phase)},
                                 {"model_source", source.descriptor()},
                                 {"estimated_tokens", std::to_string(estimate)}}));
  co_return estimate;
}

boost::asio::awaitable<std::uint32_t> LlamaCliRuntime::count_tokens_with_source(
    const ModelSource& source, std::string_view text, std::shared_ptr<backends::LlamaServerProcess> job_server) const {
  std::string key = token_count_cache_key(source, text);
  std::optional<std::uint32_t> cached;
  {
    auto cache = co_await token_count_cache_->lock();
    cached = cache->get(key);
  }
  if (cached) co_return *cached;
  const std::uint32_t counted = co_await uncached_count_tokens_with_source(source, text, std::move(job_server));
  {
    auto cache = co_await token_count_cache_->lock();
    cache->insert(std::move(key), counted);
  }
  co_return counted;
}

boost::asio::awaitable<std::uint32_t> LlamaCliRuntime::uncached_count_tokens_with_source(
    const ModelSource& source, std::string_view text, std::shared_ptr<backends::LlamaServerProcess> job_server) const {
  if (source.runtime_kind == model_cache::ModelRuntimeKind::Mlx) {
    const std::uint32_t counted = co_await count_mlx_tokens(source, std::string(text));
    co_return counted;
  }
  const std::optional<std::uint32_t> resident =
      co_await count_tokens_on_resident_server(source, text, std::move(job_server));
  if (resident) co_return *resident;
  const std::uint32_t counted = co_await count_gguf_tokens(source, std::string(text));
  co_return counted;
}

// A job's output is counted as the job ends, while the resident server that wrote it still holds
// the model's vocabulary in memory: asking it costs one loopback request, where llama-tokenize
// starts a process and loads the vocabulary afresh (over 100 ms of CPU per job, about as much as
// a short generation). The count must not depend on which of the two made it, so the server
// applies llama-tokenize's reading of the text (special-token texts become those tokens) but
// leaves out the model's beginning and end tokens, whose rule lives in the vocabulary where the
// agent cannot see it; what llama-tokenize adds for them is learned once per server, from its
// count of the empty text, and added to every count. Any failure of the server leaves the count
// to llama-tokenize.
boost::asio::awaitable<std::optional<std::uint32_t>> LlamaCliRuntime::count_tokens_on_resident_server(
    const ModelSource& source, std::string_view text, std::shared_ptr<backends::LlamaServerProcess> job_server) const {
  // The request carries the text as JSON, which holds only valid UTF-8; llama-tokenize reads the
  // bytes as they are.
  if (!json::utf8::is_valid(text)) co_return std::nullopt;
  // A job's own server counts its output even when its model was released (evicted) while it
  // generated: the pool no longer lists the server, and llama-tokenize has no file left to read.
  std::shared_ptr<backends::LlamaServerProcess> server = std::move(job_server);
  if (!server) server = co_await llama_servers_.find_running(source);
  if (!server) co_return std::nullopt;
  std::uint64_t counted = 0;
  std::exception_ptr failure;
  try {
    const std::uint32_t by_server = co_await server->count_tokens(std::string(text), kResidentTokenizeWait);
    const std::uint32_t added = co_await tokens_added_by_llama_tokenize(*server, source);
    counted = std::uint64_t{by_server} + added;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return static_cast<std::uint32_t>(std::min<std::uint64_t>(counted, kMaxCount));
  co_await async::throw_if_cancelled();
  spdlog::debug(config::log_line("resident llama.cpp token count failed; counting with llama-tokenize",
                                 {{"error", config::format_error_detail(failure)},
                                  {"model_source", source.descriptor()}}));
  co_return std::nullopt;
}

boost::asio::awaitable<std::uint32_t> LlamaCliRuntime::tokens_added_by_llama_tokenize(
    backends::LlamaServerProcess& server, const ModelSource& source) const {
  if (const std::optional<std::uint32_t> known = server.tokens_added_by_llama_tokenize()) co_return *known;
  const std::uint32_t learned = co_await count_gguf_tokens(source, std::string());
  server.note_tokens_added_by_llama_tokenize(learned);
  co_return learned;
}

boost::asio::awaitable<std::uint32_t> LlamaCliRuntime::count_gguf_tokens(ModelSource source, std::string text) const {
  if (const auto* local = std::get_if<model_cache::LocalModel>(&source.location)) {
    const std::uint32_t counted = co_await count_tokens_with_model(local->path, std::move(text));
    co_return counted;
  }
  const std::string repository = std::get<model_cache::HuggingFaceModel>(source.location).repository;
  std::optional<std::filesystem::path> model = co_await cached_gguf_model(repository);
  if (!model) {
    co_await ensure_hugging_face_model_cached(repository);
    model = co_await cached_gguf_model(repository);
  }
  if (!model) throw Error(fmt::format("model '{}' was not found in the Hugging Face cache after warmup", repository));
  const std::uint32_t counted = co_await count_tokens_with_model(*model, std::move(text));
  co_return counted;
}

boost::asio::awaitable<std::uint32_t> LlamaCliRuntime::count_mlx_tokens(ModelSource source, std::string text) const {
  const std::uint64_t limit_secs = static_cast<std::uint64_t>(token_count_time_limit(inference_timeout_secs_).count());
  if (const auto* local = std::get_if<model_cache::LocalModel>(&source.location)) {
    const std::uint32_t counted = co_await backends::count_tokens_with_mlx_source(
        mlx_python_path_, json::utf8::to_valid_lossy(local->path.native()), std::move(text), limit_secs);
    co_return counted;
  }
  const std::string repository = std::get<model_cache::HuggingFaceModel>(source.location).repository;
  auto find_snapshot = [repository] {
    return model_cache::resolve_hugging_face_cached_snapshot_path_with_revision(repository, std::nullopt);
  };
  const auto snapshot = co_await async::offload_in_lane(hub_lane(repository), std::move(find_snapshot));
  if (!snapshot) {
    // The tokenizer's files come with the model, so a repository not in the hub cache yet is
    // downloaded by the helper's warm-up first.
    co_await ensure_mlx_model_cached(repository);
  }
  const std::uint32_t counted =
      co_await backends::count_tokens_with_mlx_source(mlx_python_path_, repository, std::move(text), limit_secs);
  co_return counted;
}

boost::asio::awaitable<std::uint32_t> LlamaCliRuntime::count_tokens_with_model(std::filesystem::path model,
                                                                               std::string text) const {
  return backends::count_tokens_with_model(llama_tokenize_path_, std::move(model), std::move(text),
                                           token_count_time_limit(inference_timeout_secs_));
}

boost::asio::awaitable<void> LlamaCliRuntime::ensure_hugging_face_model_cached(std::string repository) const {
  const std::uint64_t limit_secs = hugging_face_warmup_time_limit_secs(inference_timeout_secs_);
  async::RunOptions options;
  options.time_limit = async::saturating_seconds(limit_secs);
  async::Command command =
      backends::hugging_face_warmup_command(llama_cli_path_, repository, context_size_, threads_, gpu_layers_);
  async::Settled<async::ProcessOutput> run =
      co_await async::settled(async::run(std::move(command), std::move(options)));
  if (const std::exception_ptr failure = run.failure) {
    co_await async::throw_if_cancelled();
    throw Error::wrap(failure, fmt::format("failed to warm Hugging Face model cache for {}", repository));
  }
  const async::ProcessOutput& output = *run.value;
  if (output.timed_out) throw Error(fmt::format("llama-cli warmup timed out after {}s", limit_secs));
  if (!output.status.success()) {
    throw Error(fmt::format("llama-cli warmup exited with status {}: {}", backends::exit_code_text(output.status),
                            backends::llama_warmup_failure_output(output.stdout_output.bytes,
                                                                  output.stderr_output.bytes)));
  }
}

boost::asio::awaitable<void> LlamaCliRuntime::ensure_mlx_model_cached(std::string repository) const {
  std::exception_ptr failure;
  try {
    co_await backends::invoke_mlx_helper_json(mlx_python_path_, "warmup", repository, std::nullopt,
                                              hugging_face_warmup_time_limit_secs(inference_timeout_secs_));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  co_await async::throw_if_cancelled();
  throw Error::wrap(failure, fmt::format("failed to warm MLX Hugging Face model cache for {}", repository));
}

std::chrono::seconds token_count_time_limit(std::uint64_t inference_timeout_secs) noexcept {
  return std::chrono::seconds(inference_timeout_secs == 0 ? 1 : std::min<std::uint64_t>(inference_timeout_secs, 15));
}

std::uint64_t hugging_face_warmup_time_limit_secs(std::uint64_t inference_timeout_secs) noexcept {
  return std::max<std::uint64_t>(inference_timeout_secs, 1800);
}

}  // namespace zarn::runtime
