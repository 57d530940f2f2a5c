#pragma once
// src/runtime: the node's execution engine `LlamaCliRuntime`: job routing by kind, chat prompt
// rendering, token counting, the execution profile and the job concurrency cap.
//
// What stands here so far is what registration and the heartbeat read of it: the model-source
// table, the OpenClaw host, the concurrency cap, the execution profile and the inventories.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/models/node_description.hpp"
#include "core/models/node_inventory.hpp"
#include "src/backends/mlx_worker_pool.hpp"
#include "src/config/cli.hpp"
#include "src/model_cache/model_source.hpp"
#include "src/openclaw/runtime_supervisor.hpp"

namespace zarn::runtime {

using ModelSourceTable = std::map<std::string, model_cache::ModelSource>;

// Copies keep their own settings and share the MLX worker pool and the OpenClaw host.
// Thread-safe: the settings never change after construction; the shared parts guard themselves.
class LlamaCliRuntime {
 public:
  // `openclaw_host` is null when the OpenClaw runtime host is off.
  LlamaCliRuntime(const config::Cli& cli, ModelSourceTable model_sources,
                  std::shared_ptr<openclaw::OpenClawRuntimeSupervisor> openclaw_host);

  const ModelSourceTable& model_sources() const noexcept { return model_sources_; }
  // Null when the OpenClaw runtime host is off.
  const openclaw::OpenClawRuntimeSupervisor* openclaw_host() const noexcept { return openclaw_host_.get(); }

  // The number of jobs the node runs at once, worked out afresh at every call: max(1,
  // `max_concurrent_jobs`), and, when resident MLX workers are on and a configured source is
  // an MLX model, no more than the configured worker count and the pool's current effective
  // limit. At least 1; does not wait.
  std::uint16_t effective_max_concurrent_jobs(const config::Cli& cli) const;

  // How the node executes jobs: the backends of the configured sources ("llama.cpp" before
  // "mlx", joined by "+"), the configured context size and tokenizer tool. The model digest
  // and quantization hint come with the model manager.
  boost::asio::awaitable<models::NodeExecutionProfile> execution_profile() const;

  // One report per configured model, sorted by id; the cache state stays unknown until the
  // model manager reads the caches.
  std::vector<models::NodeModelCacheStateReport> model_cache_states() const;

  // The managed models' inventory: empty while the agent manages none.
  boost::asio::awaitable<std::vector<models::NodeManagedModelInventoryReport>> managed_inventory_reports() const;

  // One report per tracked OpenClaw runtime; empty without the host.
  boost::asio::awaitable<std::vector<models::OpenClawRuntimeInventoryReport>> openclaw_inventory() const;

 private:
  bool mlx_resident_worker_;
  std::uint32_t context_size_;
  std::string llama_tokenize_path_;
  ModelSourceTable model_sources_;
  std::shared_ptr<backends::MlxWorkerPool> mlx_workers_;
  std::shared_ptr<openclaw::OpenClawRuntimeSupervisor> openclaw_host_;
};

}  // namespace zarn::runtime
