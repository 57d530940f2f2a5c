#include "src/backends/llama/llama_server_pool.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zarn::backends {

LlamaServerConfig LlamaServerConfig::from_cli(const config::Cli& cli) {
  return {
      .llama_server_path = cli.llama_server_path,
      .gpu_layers = cli.gpu_layers,
      .llama_rpc_servers = cli.llama_rpc_servers,
      .llama_tensor_split = cli.llama_tensor_split,
      .llama_cache_type_k = cli.llama_cache_type_k,
      .llama_cache_type_v = cli.llama_cache_type_v,
      .llama_draft_model_path = cli.llama_draft_model_path,
      .llama_draft_model_map = cli.llama_draft_model_map,
      .llama_batch_size = cli.llama_batch_size,
      .llama_ubatch_size = cli.llama_ubatch_size,
      .threads = cli.threads,
      .llama_server_parallel = cli.llama_server_parallel,
      .llama_flash_attn = cli.llama_flash_attn,
      .llama_server_cont_batching = cli.llama_server_cont_batching,
      .llama_auto_draft_model = cli.llama_auto_draft_model,
  };
}

LlamaServerProcess::LlamaServerProcess(const boost::asio::any_io_executor& executor, async::ChildProcess child,
                                       std::uint16_t port, std::shared_ptr<control_plane::HttpClient> client,
                                       std::uint16_t slot_count, StandardErrorDrain stderr_task)
    : child(std::move(child)),
      base_url(fmt::format("http://127.0.0.1:{}", port)),
      client(std::move(client)),
      slot_cache_keys(executor),
      stderr_task(std::move(stderr_task)),
      slot_count(std::max<std::uint16_t>(slot_count, 1)) {
  for (std::uint16_t slot = 0; slot < this->slot_count; ++slot) slots.push_back(std::make_shared<async::AsyncMutex>(executor));
}

std::string llama_server_key(const model_cache::ModelSource& source, std::uint32_t context_size) {
  return fmt::format("{}:ctx={}", source.descriptor(), context_size);
}

LlamaServerPool LlamaServerPool::empty(const boost::asio::any_io_executor& executor,
                                       std::shared_ptr<const LlamaServerConfig> config, bool enabled) {
  return {
      .servers = std::make_shared<async::Guarded<ServerMap>>(executor),
      .spawn_locks = std::make_shared<async::Guarded<SpawnLockMap>>(executor),
      .config = std::move(config),
      .enabled = enabled,
  };
}

}  // namespace zarn::backends
