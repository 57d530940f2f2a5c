#pragma once
// ManagedRuntimeState: the model manager's state of the managed models, one per runtime, shared
// by every copy of it behind one asynchronous lock: the cache settings, the inventory loaded
// from the cache root and kept as models are staged and used, and the queue of model-action
// updates that heartbeats carry to the control plane.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/models/heartbeat_request.hpp"
#include "core/models/node_inventory.hpp"
#include "src/async/guarded.hpp"
#include "src/model_cache/managed_inventory.hpp"

namespace zarn::model_cache {

// Not thread-safe by itself: reach it through SharedManagedState, whose lock each operation
// holds briefly and never across a file copy, a download or a child process.
struct ManagedRuntimeState {
  // Control-plane-managed models are on: `managed_models` set, or `model_sources` blank.
  bool enabled = false;
  std::filesystem::path cache_root;
  // The `model_cache_max_bytes` setting; none when it is 0.
  std::optional<std::uint64_t> cache_budget_bytes;
  // The `model_cache_min_free_bytes` setting.
  std::uint64_t min_free_bytes = 0;
  ManagedInventory inventory;
  // Oldest first; each heartbeat takes them all.
  std::vector<models::NodeModelActionUpdate> updates;
};

using SharedManagedState = std::shared_ptr<async::Guarded<ManagedRuntimeState>>;

// One report per inventory entry, by model id in byte order; none while managed models are off.
std::vector<models::NodeManagedModelInventoryReport> managed_inventory_reports(const ManagedRuntimeState& state);

// Sets the state of a managed model; with `touch` also its last use to now; for staged and
// in_use it clears the failure text. A model id the inventory does not hold is left alone.
void mark_model_state(ManagedRuntimeState& state, const std::string& model_id,
                      models::ManagedModelInventoryState inventory_state, bool touch);

}  // namespace zarn::model_cache
