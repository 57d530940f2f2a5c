#pragma once
// src/runtime: the node's execution engine `LlamaCliRuntime`: job routing by kind, chat prompt
// rendering, token counting, the execution profile and the job concurrency cap.
//
// What stands here so far is what the node's registration, heartbeat and start-up read of it:
// the model-source table, the OpenClaw host, the concurrency cap, the execution profile, the
// inventories, host telemetry, the resident-MLX worker-pressure rule and the hand-off of the
// control plane's model actions to the managed-model state.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/models/heartbeat_answer.hpp"
#include "core/models/heartbeat_request.hpp"
#include "core/models/host_telemetry.hpp"
#include "core/models/node_capabilities.hpp"
#include "core/models/node_description.hpp"
#include "core/models/node_inventory.hpp"
#include "src/backends/mlx_worker_pool.hpp"
#include "src/config/cli.hpp"
#include "src/model_cache/managed_state.hpp"
#include "src/model_cache/model_source.hpp"
#include "src/openclaw/runtime_supervisor.hpp"
#include "src/telemetry/disk_capacity.hpp"
#include "src/telemetry/host_sampler.hpp"

namespace zarn::runtime {

using model_cache::ModelSourceTable;

// Copies keep their own settings and share the MLX worker pool, the OpenClaw host, the
// managed-model state and the telemetry sampler. Thread-safe: the settings never change after
// construction; the shared parts guard themselves.
class LlamaCliRuntime {
 public:
  // `openclaw_host` is null when the OpenClaw runtime host is off.
  LlamaCliRuntime(const config::Cli& cli, ModelSourceTable model_sources,
                  std::shared_ptr<openclaw::OpenClawRuntimeSupervisor> openclaw_host);

  // The runtime the configuration describes. This build serves models the control plane
  // manages and fails with a clear error when local model sources are configured; with the
  // OpenClaw host switched on it warns that the host is not available and runs without it.
  static LlamaCliRuntime from_config(const config::Cli& cli);

  const ModelSourceTable& model_sources() const noexcept { return model_sources_; }
  // Null when the OpenClaw runtime host is off.
  const openclaw::OpenClawRuntimeSupervisor* openclaw_host() const noexcept { return openclaw_host_.get(); }
  const std::shared_ptr<backends::MlxWorkerPool>& mlx_workers() const noexcept { return mlx_workers_; }
  const std::shared_ptr<model_cache::ManagedRuntimeState>& managed_state() const noexcept { return managed_state_; }

  // The number of jobs the node runs at once, worked out afresh at every call: max(1,
  // `max_concurrent_jobs`), and, when resident MLX workers are on and a configured source is
  // an MLX model, no more than the configured worker count and the pool's current effective
  // limit. At least 1; does not wait.
  std::uint16_t effective_max_concurrent_jobs(const config::Cli& cli) const;

  // The ids of the configured models, sorted.
  std::vector<std::string> supported_models() const;

  // What `Cli::capabilities` reads of the runtime: each configured model, sorted by id, with
  // what it can run (embeddings only with llama.cpp), and the OpenClaw host's record, none
  // when the host is off.
  std::vector<models::NodeModelExecutionCapabilities> model_execution_capabilities() const;
  std::optional<models::OpenClawRuntimeNodeCapabilities> openclaw_capabilities() const;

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

  // The queued model-action updates in queue order; the queue is left empty.
  boost::asio::awaitable<std::vector<models::NodeModelActionUpdate>> take_model_action_updates() const;

  // Hands the control plane's model actions to the model manager. Dropped when the agent does
  // not manage models (`managed_models` off and `model_sources` set); this build has no model
  // manager yet, so it logs a warning naming the dropped actions otherwise. Returns at once.
  boost::asio::awaitable<void> reconcile_model_actions(std::vector<models::NodeModelAction> actions) const;

  // One sample of the host and of the runtime's counters (see telemetry/host_telemetry.hpp).
  boost::asio::awaitable<models::NodeHostTelemetry> host_telemetry(const config::Cli& cli,
                                                                   std::uint16_t active_jobs) const;

  // The size and free space of the disk that holds the model cache root.
  boost::asio::awaitable<telemetry::DiskCapacity> disk_capacity_snapshot() const;

  // The resident-MLX worker-pressure rule. With resident MLX workers on, an MLX source and at
  // least two configured workers (n), sets the pool's effective limit from the sample: 1 under
  // critical memory pressure, n - n/2 under warning memory pressure or critical swap pressure
  // with at least 8192 MiB of swap used, else n; logs a lowering or restoring, and when no job
  // is active and the target is below n, stops the idle helpers above the new limit.
  boost::asio::awaitable<void> reconcile_mlx_worker_pressure(const models::NodeHostTelemetry& sample,
                                                             std::uint16_t active_jobs) const;

 private:
  bool has_mlx_source() const;

  bool mlx_resident_worker_;
  std::uint16_t mlx_resident_worker_count_;
  bool manages_models_;
  std::uint32_t context_size_;
  std::string llama_tokenize_path_;
  ModelSourceTable model_sources_;
  std::shared_ptr<backends::MlxWorkerPool> mlx_workers_;
  std::shared_ptr<openclaw::OpenClawRuntimeSupervisor> openclaw_host_;
  std::shared_ptr<model_cache::ManagedRuntimeState> managed_state_;
  std::shared_ptr<telemetry::HostTelemetrySampler> telemetry_sampler_;
};

}  // namespace zarn::runtime
