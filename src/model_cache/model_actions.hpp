#pragma once
// Model actions: the control plane's orders on the managed model cache (prefetch, stage for
// demand, evict, cancel) as heartbeat answers carry them. The intake records them under the
// managed-state lock and starts at most one detached worker; the worker runs the one accepted
// order and reports on it. Every report is a NodeModelActionUpdate queued for the next
// heartbeat. One action id goes through:
//
//   stage / evict:  acknowledged (accepted) --> running --> completed | failed | canceled (stage)
//   cancel:         canceled at once, or acknowledged while a staging of its model runs, then
//                   canceled when that staging ends
//
// An order that arrives while an action runs is neither recorded nor answered; the control
// plane offers it again. Finished ids are remembered, so repeating one has no effect.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/models/heartbeat_answer.hpp"
#include "core/models/node_inventory.hpp"
#include "src/async/task.hpp"
#include "src/model_cache/managed_model_host.hpp"
#include "src/model_cache/managed_state.hpp"

namespace zarn::model_cache {

struct ModelActionCompleted {
  models::ManagedModelInventoryState inventory_state = models::ManagedModelInventoryState::Staged;
  std::optional<std::uint64_t> cached_bytes;
  std::string message;
};
struct ModelActionCanceled {
  std::optional<models::ManagedModelInventoryState> inventory_state;
  std::optional<std::uint64_t> cached_bytes;
  std::string message;
};
struct ModelActionFailed {
  std::exception_ptr error;
};
using ModelActionOutcome = std::variant<ModelActionCompleted, ModelActionCanceled, ModelActionFailed>;

// The intake of one heartbeat answer's orders, under the lock for the whole pass. Nothing
// happens while managed models are off. Finished ids are skipped; an order whose model id is
// not one plain path component is answered failed ("invalid model id") and never run; a cancel
// marks the running staging of its model or ends at once; of the other orders the first one
// offered while no action runs is accepted and started in a detached worker on the caller's
// io_context. Returns the worker's handle (a handle to no task when none was started); nothing
// needs to wait for it.
boost::asio::awaitable<async::TaskHandle> reconcile_model_actions(ModelManager manager,
                                                                  std::vector<models::NodeModelAction> actions);

// Runs one accepted action: staging for prefetch and stage_for_demand, eviction for evict;
// an error becomes `ModelActionFailed`.
boost::asio::awaitable<ModelActionOutcome> execute_model_action(ModelManager manager, models::NodeModelAction action);

// Stops the resident servers of the model's staged artifact, removes it (on the blocking pool,
// without the lock) and marks its entry missing with 0 cached bytes, whatever its state. A model
// never staged is evicted the same way. Throws the removal's error.
boost::asio::awaitable<ModelActionCompleted> evict_managed_model(ModelManager manager, std::string model_id);

// At a staging's checkpoint: when a cancel order reached the running staging `action`, the
// canceled outcome "model staging canceled {label}" with the model's current state and cached
// bytes; none to go on (always none for evict and cancel actions).
boost::asio::awaitable<std::optional<ModelActionOutcome>> checkpoint_stage_cancellation(SharedManagedState state,
                                                                                      models::NodeModelAction action,
                                                                                      std::string label);

// Reports every cancel order waiting for the model's staging canceled, with these values, and
// forgets them; nothing when none waits.
boost::asio::awaitable<void> finish_pending_cancel_actions(SharedManagedState state, std::string model_id,
                                                           std::optional<std::uint64_t> cached_bytes,
                                                           std::optional<models::ManagedModelInventoryState> inventory_state,
                                                           std::string message);

}  // namespace zarn::model_cache
