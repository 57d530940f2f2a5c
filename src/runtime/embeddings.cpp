/*
 * Turns one input text into an embedding vector: it resolves the job's model source, runs the
 * llama.cpp embedding tool with the settings this runtime was built with, and fits the result to
 * the requested dimension.
 */
#include <fmt/format.h>

#include "core/error/error.hpp"
#include "src/backends/llama/llama_embedding.hpp"
#include "src/runtime/llama_cli_runtime.hpp"

namespace zarn::runtime {

boost::asio::awaitable<std::vector<float>> LlamaCliRuntime::embed_input(const models::NodeJob& job, std::string input,
                                                                        std::size_t dimensions) const {
  ModelSource source = co_await resolve_model_source(job.model);
  // The source decides which tool applies, so an MLX source is refused before any settings are
  // built or process started.
  if (source.runtime_kind == model_cache::ModelRuntimeKind::Mlx) {
    throw Error("MLX embeddings are not implemented by zarn-agent");
  }
  backends::LlamaEmbeddingSettings settings{
      .program = llama_embedding_path_,
      .context_size = context_size_,
      .threads = threads_,
      .gpu_layers = gpu_layers_,
      .llama_rpc_servers = llama_rpc_servers_,
      .llama_tensor_split = llama_tensor_split_,
      .tuning = llama_tuning_settings(),
      .inference_timeout_secs = inference_timeout_secs_,
  };
  std::vector<float> vector =
      co_await backends::run_llama_embedding(std::move(settings), std::move(source), std::move(input));
  // A longer vector is cut and a shorter one is an error: for 512 requested, 768 values keep their
  // first 512 unscaled, while 384 throw. Without this check the resize below would pad with zeros.
  if (vector.size() < dimensions) {
    throw Error(fmt::format("embedding vector for '{}' had dimension {}, smaller than requested {}", job.model,
                            vector.size(), dimensions));
  }
  vector.resize(dimensions);
  co_return vector;
}

backends::LlamaTuningSettings LlamaCliRuntime::llama_tuning_settings() const {
  return {
      .llama_flash_attn = llama_flash_attn_,
      .llama_cache_type_k = llama_cache_type_k_,
      .llama_cache_type_v = llama_cache_type_v_,
      .llama_batch_size = llama_batch_size_,
      .llama_ubatch_size = llama_ubatch_size_,
  };
}

}  // namespace zarn::runtime
