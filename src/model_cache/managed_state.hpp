#pragma once
// ManagedRuntimeState: the model manager's state of the managed models, one per runtime, shared
// by every copy of it behind one asynchronous lock: the cache settings, the inventory loaded
// from the cache root and kept as models are staged, used and evicted, the last state of every
// model action the control plane ordered, the one action running, and the queue of updates
// that heartbeats carry back.
//
// A model's inventory state moves like this (entries are never removed):
//
//   (scan at start) --> staged <--> in_use          (jobs run on it: mark_model_state)
//   any --running stage--> downloading --> staged | failed | downloading (canceled)
//   any --running evict--> evicting --> missing | failed
//   staged --evicted to make room--> evicting --> missing | staged (the removal failed)

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/models/heartbeat_answer.hpp"
#include "core/models/heartbeat_request.hpp"
#include "core/models/node_inventory.hpp"
#include "core/types/uuid.hpp"
#include "src/async/guarded.hpp"
#include "src/model_cache/managed_inventory.hpp"

namespace zarn::model_cache {

// The one model action the worker is running.
struct ActiveModelAction {
  std::string model_id;
  Uuid action_id;
  bool cancel_requested = false;  // set by a cancel order for the same model; polled at checkpoints
  models::NodeModelActionKind kind = models::NodeModelActionKind::Prefetch;
  bool operator==(const ActiveModelAction&) const = default;
};

// Not thread-safe by itself: reach it through SharedManagedState, whose lock each operation
// holds briefly and never across a download, a child process or a file call (which may not
// answer).
struct ManagedRuntimeState {
  // Control-plane-managed models are on: `managed_models` set, or `model_sources` blank.
  bool enabled = false;
  std::filesystem::path cache_root;
  // The `model_cache_max_bytes` setting; none when it is 0.
  std::optional<std::uint64_t> cache_budget_bytes;
  // The `model_cache_min_free_bytes` setting.
  std::uint64_t min_free_bytes = 0;
  ManagedInventory inventory;
  // The last state reported for every action id; kept for the life of the process so that a
  // finished order offered again is ignored.
  std::map<Uuid, models::NodeModelActionState> actions;
  // Oldest first; each heartbeat takes them all.
  std::vector<models::NodeModelActionUpdate> updates;
  std::optional<ActiveModelAction> active_stage;
  // Cancel orders waiting for the running staging of a model to end, by model id.
  std::map<std::string, std::vector<Uuid>> pending_cancels;
  // How many jobs run on each model id, none listed at 0 (see mark_model_state).
  std::map<std::string, std::uint32_t> jobs_running;
};

using SharedManagedState = std::shared_ptr<async::Guarded<ManagedRuntimeState>>;

// One report per inventory entry, by model id in byte order; none while managed models are off.
std::vector<models::NodeManagedModelInventoryReport> managed_inventory_reports(const ManagedRuntimeState& state);

// A job's marks on its model, in pairs: in_use before it runs, staged after. They move a
// managed model between staged and in_use; with `touch` they also set its last use to now, and
// they clear the failure text. Several jobs may run on one model: each in_use mark counts one
// more, each staged mark one less, and only the last job's end makes the model staged (until
// then the model keeps its state and a staged mark only touches it). Anything else is left
// alone: an id the inventory does not hold, a target state other than those two, and a model
// in any other state (an evicted model is not brought back by a job that ends).
void mark_model_state(ManagedRuntimeState& state, const std::string& model_id,
                      models::ManagedModelInventoryState inventory_state, bool touch);

// What one model-action update says.
struct ModelActionReport {
  Uuid action_id;
  std::optional<std::string> model_id;
  models::NodeModelActionState state = models::NodeModelActionState::Running;
  std::optional<models::ManagedModelInventoryState> inventory_state;
  std::optional<std::uint64_t> cached_bytes;
  std::optional<std::string> message;
  std::optional<std::string> failure;
};

// Records the action's state, applies the report to the model's inventory entry (created as a
// missing GGUF model at cache root / model id when there is none): its state (staged and in_use
// clear the failure and set the last use to now; missing and failed drop the readiness), its
// cached bytes and failure text; then queues the update with the state's phase word, bytes done
// (and, for completed, bytes total) equal to the cached bytes, and cancel_requested for canceled.
void push_model_action_update(ManagedRuntimeState& state, const ModelActionReport& report);

// The phase word of an update in `state`: "queued", "deferred", "accepted", "running",
// "completed", "failed" or "canceled".
std::string_view model_action_phase(models::NodeModelActionState state) noexcept;

// The model's cached bytes or inventory state; none when it has no entry.
std::optional<std::uint64_t> current_cached_bytes(const ManagedRuntimeState& state, const std::string& model_id);
std::optional<models::ManagedModelInventoryState> current_inventory_state(const ManagedRuntimeState& state,
                                                                          const std::string& model_id);

}  // namespace zarn::model_cache
