#pragma once
// ManagedRuntimeState: the model manager's state of the managed models, shared by every copy of
// the runtime. What stands here so far is the queue of model-action updates that heartbeats
// carry to the control plane, and the cache settings that telemetry reports; the inventory of
// managed models stays empty until the model manager stages models.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <vector>

#include "core/models/heartbeat_request.hpp"

namespace zarn::model_cache {

// Thread-safe: one lock, held only for one queue operation, never across a wait.
class ManagedRuntimeState {
 public:
  ManagedRuntimeState(std::filesystem::path cache_root, std::uint64_t cache_limit_bytes)
      : cache_root_(std::move(cache_root)), cache_limit_bytes_(cache_limit_bytes) {}

  // Appends an update for the next heartbeat.
  void queue_update(models::NodeModelActionUpdate update);
  // The queued updates in queue order; the queue is left empty, and nothing puts them back.
  std::vector<models::NodeModelActionUpdate> take_updates();

  const std::filesystem::path& cache_root() const noexcept { return cache_root_; }
  // The `model_cache_max_bytes` setting; 0 means no limit.
  std::uint64_t cache_limit_bytes() const noexcept { return cache_limit_bytes_; }

 private:
  const std::filesystem::path cache_root_;
  const std::uint64_t cache_limit_bytes_;
  std::mutex mutex_;
  std::vector<models::NodeModelActionUpdate> updates_;  // guarded by mutex_
};

}  // namespace zarn::model_cache
