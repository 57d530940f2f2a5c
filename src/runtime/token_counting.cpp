#include "src/runtime/token_counting.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>

#include "core/crypto/digest.hpp"
#include "core/error/error.hpp"
#include "core/text/text.hpp"
#include "src/config/error_report.hpp"
#include "src/config/logging.hpp"
#include "src/runtime/llama_cli_runtime.hpp"

namespace zarn::runtime {

std::string token_count_cache_key(const model_cache::ModelSource& source, std::string_view text) {
  return fmt::format("{}:{}:{}", source.descriptor(), crypto::sha256_hex(text), text.size());
}

std::uint32_t estimate_token_count(std::string_view text) noexcept {
  if (text::trim(text).empty()) return 0;
  const std::size_t tokens = text.size() / 4 + (text.size() % 4 != 0 ? 1 : 0);
  return static_cast<std::uint32_t>(std::min<std::size_t>(tokens, std::numeric_limits<std::uint32_t>::max()));
}

boost::asio::awaitable<std::uint32_t> LlamaCliRuntime::count_tokens_with_source_or_estimate(
    const ModelSource& source, std::string_view text, std::string_view phase, std::string_view request_id) const {
  std::exception_ptr failure;
  try {
    const std::uint32_t counted = co_await count_tokens_with_source(source, text);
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

boost::asio::awaitable<std::uint32_t> LlamaCliRuntime::count_tokens_with_source(const ModelSource& source,
                                                                                std::string_view text) const {
  std::string key = token_count_cache_key(source, text);
  std::optional<std::uint32_t> cached;
  {
    auto cache = co_await token_count_cache_->lock();
    cached = cache->get(key);
  }
  if (cached) co_return *cached;
  const std::uint32_t counted = co_await uncached_count_tokens_with_source(source, text);
  {
    auto cache = co_await token_count_cache_->lock();
    cache->insert(std::move(key), counted);
  }
  co_return counted;
}

boost::asio::awaitable<std::uint32_t> LlamaCliRuntime::uncached_count_tokens_with_source(const ModelSource& source,
                                                                                        std::string_view) const {
  // The tokenizer runs (llama-tokenize for GGUF models, the MLX helper for MLX models) come with
  // the local backends; until then every count is an estimate.
  throw Error(fmt::format("no tokenizer is available in this build for {}", source.descriptor()));
  co_return 0;
}

}  // namespace zarn::runtime
