/*
 * Takes staging, eviction and cancel orders into the shared managed state and carries out one
 * staging or eviction at a time. reconcile_model_actions judges the orders under a single hold of
 * the lock; the accepted one goes to run_model_action, which reports it running, hands it to
 * execute_model_action and turns the returned outcome into the last update. Intake and worker meet
 * in ManagedRuntimeState: active_stage is the slot that turns further work away, pending_cancels
 * holds cancel ids until the staging ends. The slot is freed after the final reports. The worker
 * takes the lock anew for short steps and does not hold it across staging, removal or the file
 * check.
 */
#include "src/model_cache/model_actions.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <utility>

#include "core/error/error.hpp"
#include "src/model_cache/managed_names.hpp"
#include "src/model_cache/staging.hpp"
#include "src/paths/file_calls_off_thread.hpp"

namespace zarn::model_cache {
namespace asio = boost::asio;
namespace {

using models::ManagedModelInventoryState;
using models::NodeModelAction;
using models::NodeModelActionKind;
using models::NodeModelActionState;

bool is_staging_kind(NodeModelActionKind kind) noexcept {
  return kind == NodeModelActionKind::Prefetch || kind == NodeModelActionKind::StageForDemand;
}

// Acknowledged and Running do not count, so an unfinished order offered again gets past the first
// test of take_in and is stopped by the occupied active_stage instead.
bool is_finished(NodeModelActionState state) noexcept {
  return state == NodeModelActionState::Completed || state == NodeModelActionState::Failed ||
         state == NodeModelActionState::Canceled;
}

// The updates the intake writes itself, one row each.
struct IntakeAnswer {
  // Also recorded for the id in state.actions, so a final state here makes take_in skip that id
  // from then on.
  NodeModelActionState state;
  std::string_view phase;
  bool bytes_done_from_cache;  // else absent
  bool cancel_requested;
  std::string_view message;
};
constexpr IntakeAnswer kAccepted{NodeModelActionState::Acknowledged, "accepted", true, false, "accepted model action"};
// Acknowledged and not Canceled, because the final answer is still owed:
// finish_pending_cancel_actions gives it when the staging ends.
constexpr IntakeAnswer kCancelRequested{NodeModelActionState::Acknowledged, "cancel_requested", false, true,
                                        "cancellation requested for running model staging"};
// Final at once, for a cancel that finds no running staging of its model.
constexpr IntakeAnswer kCanceledLocally{NodeModelActionState::Canceled, "canceled", true, true,
                                        "model action canceled locally"};

// The caller must hold the lock, as both the action map and the update queue change here. The
// cached size is read once for two fields: an accepted order expecting 400 bytes for a model with
// 100 cached reports bytes_done 100, bytes_total 400 and cached_bytes 100.
void queue_intake_answer(ManagedRuntimeState& state, const NodeModelAction& action, const IntakeAnswer& answer) {
  const std::optional<std::uint64_t> cached = current_cached_bytes(state, action.model);
  state.actions[action.action_id] = answer.state;
  state.updates.push_back({
      .action_id = action.action_id,
      .state = answer.state,
      .phase = std::string(answer.phase),
      .bytes_done = answer.bytes_done_from_cache ? cached : std::nullopt,
      .bytes_total = action.expected_size_bytes,
      .retry_count = 0,
      .cancel_requested = answer.cancel_requested,
      .inventory_state = current_inventory_state(state, action.model),
      .cached_bytes = cached,
      .message = std::string(answer.message),
  });
}

// Takes in one order; returns whether the worker should run it.
bool take_in(ManagedRuntimeState& state, const NodeModelAction& action, bool accepted_already) {
  // Tested before anything else, so an id recorded as finished gets no second update, whatever
  // kind or model it carries now.
  if (const auto known = state.actions.find(action.action_id); known != state.actions.end() && is_finished(known->second)) {
    return false;
  }
  // Applies to cancels as well: a refused model id must not become a key of pending_cancels or
  // occupy the active slot.
  if (!is_valid_managed_model_id(action.model)) {
    push_model_action_update(state, {.action_id = action.action_id,
                                     .state = NodeModelActionState::Failed,
                                     .message = "model action failed",
                                     .failure = std::string(kInvalidModelIdText)});
    return false;
  }
  if (action.kind == NodeModelActionKind::Cancel) {
    auto& active = state.active_stage;
    // A cancel is matched by model, not by the id of the action it stops. A running eviction is
    // not interrupted: a cancel for its model takes the other branch and ends at once, while the
    // eviction goes on.
    if (active && active->model_id == action.model && is_staging_kind(active->kind)) {
      // Only a request: the staging sees it at its next checkpoint_stage_cancellation and may
      // complete before reaching one.
      active->cancel_requested = true;
      // Several cancels can wait for one model; each id is kept so that each gets its own final
      // answer.
      state.pending_cancels[action.model].push_back(action.action_id);
      queue_intake_answer(state, action, kCancelRequested);
    } else {
      queue_intake_answer(state, action, kCanceledLocally);
    }
    return false;
  }
  // Leaves no entry in state.actions, so the same id is judged afresh when it is offered again.
  if (state.active_stage || accepted_already) return false;
  // Claims the slot before the worker exists and while the lock is still held, so later orders of
  // the same pass already see it. The `false` is cancel_requested.
  state.active_stage = ActiveModelAction{action.model, action.action_id, false, action.kind};
  queue_intake_answer(state, action, kAccepted);
  return true;
}

// A failed action may have removed the model's copy (a re-staged copy that failed its check),
// or found it gone: a copy that is not there holds no bytes, or they would count against the
// budget for good, a failed model being no eviction candidate. The copy is looked at off the
// I/O thread with the lock free (its mount may not answer); the bytes go only when the entry
// still names that copy.
asio::awaitable<void> forget_bytes_of_removed_artifact(const SharedManagedState& state, const std::string& model_id) {
  // Copied out, since neither the lock nor an iterator into the inventory may be relied on across
  // the file check.
  std::optional<std::filesystem::path> path;
  {
    auto managed = co_await state->lock();
    if (const auto entry = managed->inventory.find(model_id); entry != managed->inventory.end()) {
      path = entry->second.staged_path;
    }
  }
  // Without a recorded path there is nothing to look at, and a copy whose metadata can still be
  // read keeps its bytes.
  if (!path || co_await paths::metadata_readable_off_thread(*path)) co_return;
  auto managed = co_await state->lock();
  // Looked up again because the inventory may have changed while the lock was free, which can
  // leave the earlier iterator dangling.
  const auto entry = managed->inventory.find(model_id);
  if (entry != managed->inventory.end() && entry->second.staged_path == *path) entry->second.cached_bytes = 0;
}

// Holds the lock for a single report. The report belongs to this coroutine's frame, but `state` is
// a reference, so the caller's handle must stay alive until the await ends.
asio::awaitable<void> push_update(const SharedManagedState& state, ModelActionReport report) {
  auto managed = co_await state->lock();
  push_model_action_update(*managed, report);
}

asio::awaitable<void> report_outcome(const SharedManagedState& state, const NodeModelAction& action,
                                     ModelActionOutcome outcome) {
  // Each report is a named value before it is awaited on: g++ 12 destroys aggregate
  // temporaries twice when they share a full expression with co_await.
  if (auto* completed = std::get_if<ModelActionCompleted>(&outcome)) {
    ModelActionReport report{.action_id = action.action_id,
                             .model_id = action.model,
                             .state = NodeModelActionState::Completed,
                             .inventory_state = completed->inventory_state,
                             .cached_bytes = completed->cached_bytes,
                             .message = completed->message};
    co_await push_update(state, std::move(report));
    // take_in parks cancels only behind a staging, so a completed eviction has none to answer.
    if (is_staging_kind(action.kind)) {
      // A cancel that came after the last checkpoint is still answered Canceled, with the
      // completed state and size; the message alone tells that it stopped nothing.
      std::string message = "model already staged before cancellation took effect";
      co_await finish_pending_cancel_actions(state, action.model, completed->cached_bytes, completed->inventory_state,
                                             std::move(message));
    }
    co_return;
  }
  if (auto* canceled = std::get_if<ModelActionCanceled>(&outcome)) {
    ModelActionReport report{.action_id = action.action_id,
                             .model_id = action.model,
                             .state = NodeModelActionState::Canceled,
                             .inventory_state = canceled->inventory_state,
                             .cached_bytes = canceled->cached_bytes,
                             .message = canceled->message};
    co_await push_update(state, std::move(report));
    // No kind test is needed: evict_managed_model either returns a completed result or throws, so
    // only a staging ends up here.
    co_await finish_pending_cancel_actions(state, action.model, canceled->cached_bytes, canceled->inventory_state,
                                           canceled->message);
    co_return;
  }
  std::optional<std::uint64_t> cached;
  std::optional<ManagedModelInventoryState> before;
  // Must run before the size is read below. If an entry counts 500 bytes but its copy is gone, the
  // entry drops to 0 first and the failure report then carries 0, not 500.
  co_await forget_bytes_of_removed_artifact(state, action.model);
  {
    auto managed = co_await state->lock();
    cached = current_cached_bytes(*managed, action.model);
    // Read before the failure is pushed: waiting cancels are answered with the state the inventory
    // held until then, while the action itself is reported Failed.
    before = current_inventory_state(*managed, action.model);
  }
  ModelActionReport report{.action_id = action.action_id,
                           .model_id = action.model,
                           .state = NodeModelActionState::Failed,
                           .inventory_state = ManagedModelInventoryState::Failed,
                           .cached_bytes = cached,
                           .message = "model action failed",
                           .failure = format_error_chain(std::get<ModelActionFailed>(outcome).error)};
  co_await push_update(state, std::move(report));
  std::string message = "staging ended before cancellation could be applied";
  co_await finish_pending_cancel_actions(state, action.model, cached, before, std::move(message));
}

// The detached worker: one accepted action from its running update to its last report; then
// the next order can be accepted.
asio::awaitable<void> run_model_action(ModelManager manager, NodeModelAction action) {
  const ManagedModelInventoryState working = is_staging_kind(action.kind) ? ManagedModelInventoryState::Downloading
                                                                          : ManagedModelInventoryState::Evicting;
  ModelActionReport running{.action_id = action.action_id,
                            .model_id = action.model,
                            .state = NodeModelActionState::Running,
                            .inventory_state = working,
                            .message = "running model action"};
  co_await push_update(manager.state, std::move(running));
  // A staging or removal error arrives here as an outcome and not as an exception, so the report
  // and the release of the slot below still run.
  ModelActionOutcome outcome = co_await execute_model_action(manager, action);
  co_await report_outcome(manager.state, action, std::move(outcome));
  auto managed = co_await manager.state->lock();
  // Until this reset take_in turns away every other staging or eviction. The id is compared so
  // that a worker clears only its own claim.
  if (managed->active_stage && managed->active_stage->action_id == action.action_id) managed->active_stage.reset();
}

}  // namespace

asio::awaitable<async::TaskHandle> reconcile_model_actions(ModelManager manager, std::vector<NodeModelAction> actions) {
  std::optional<NodeModelAction> accepted;
  {
    auto state = co_await manager.state->lock();
    if (!state->enabled) co_return async::TaskHandle{};
    // Order matters within one answer. With prefetch A, evict B, cancel A: A claims the slot, B is
    // passed over, and the cancel already finds A active and marks it, before its worker has
    // started.
    for (const NodeModelAction& action : actions) {
      if (take_in(*state, action, accepted.has_value())) accepted = action;
    }
  }
  if (!accepted) co_return async::TaskHandle{};
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Started after the lock scope has closed. Manager and action are moved into by-value
  // parameters, so the worker owns what it needs once this call has returned.
  co_return async::spawn(executor, run_model_action(std::move(manager), std::move(*accepted)), "model action");
}

asio::awaitable<ModelActionOutcome> execute_model_action(ModelManager manager, NodeModelAction action) {
  // Starts empty because a default-built ModelActionOutcome would already be a
  // ModelActionCompleted with state Staged. Each path below fills it before it is dereferenced.
  std::optional<ModelActionOutcome> outcome;
  try {
    if (is_staging_kind(action.kind)) {
      outcome = co_await stage_managed_model(manager, action);
    } else if (action.kind == NodeModelActionKind::Evict) {
      outcome = co_await evict_managed_model(manager, action.model);
    } else {
      // Caught just below, so it too comes back as ModelActionFailed.
      throw Error("a cancel order is not run as an action");
    }
  } catch (...) {
    outcome = ModelActionFailed{std::current_exception()};
  }
  co_return std::move(*outcome);
}

asio::awaitable<ModelActionCompleted> evict_managed_model(ModelManager manager, std::string model_id) {
  std::optional<ManagedLocalModel> entry;
  std::filesystem::path root;
  {
    auto managed = co_await manager.state->lock();
    root = managed->cache_root;
    // A copy of the entry, so the removal can run with the lock free.
    if (const auto found = managed->inventory.find(model_id); found != managed->inventory.end()) entry = found->second;
  }
  // If this throws, the update below is skipped: the entry keeps its state and size, and
  // execute_model_action returns the error as a failed outcome.
  if (entry) co_await release_and_remove_staged_artifact(manager, root, entry->staged_path, entry->kind);
  {
    auto managed = co_await manager.state->lock();
    // Found anew after the unlocked removal; an entry that has vanished meanwhile is not created
    // again.
    if (const auto found = managed->inventory.find(model_id); found != managed->inventory.end()) {
      found->second.cached_bytes = 0;
      found->second.state = ManagedModelInventoryState::Missing;
      found->second.failure.reset();
    }
  }
  co_return ModelActionCompleted{ManagedModelInventoryState::Missing, 0, "evicted staged model"};
}

asio::awaitable<std::optional<ModelActionOutcome>> checkpoint_stage_cancellation(SharedManagedState state,
                                                                               NodeModelAction action, std::string label) {
  if (!is_staging_kind(action.kind)) co_return std::nullopt;
  auto managed = co_await state->lock();
  const auto& active = managed->active_stage;
  // Both ids must match, so a flag set for another action cannot cancel this one.
  if (!active || active->action_id != action.action_id || active->model_id != action.model || !active->cancel_requested) {
    co_return std::nullopt;
  }
  // The lock is still held, so state and size belong to the same moment as the flag. A label
  // "before download" gives "model staging canceled before download".
  co_return ModelActionCanceled{current_inventory_state(*managed, action.model),
                                current_cached_bytes(*managed, action.model),
                                fmt::format("model staging canceled {}", label)};
}

asio::awaitable<void> finish_pending_cancel_actions(SharedManagedState state, std::string model_id,
                                                    std::optional<std::uint64_t> cached_bytes,
                                                    std::optional<ManagedModelInventoryState> inventory_state,
                                                    std::string message) {
  auto managed = co_await state->lock();
  const auto pending = managed->pending_cancels.find(model_id);
  if (pending == managed->pending_cancels.end()) co_return;
  // Taken out of the map before reporting, so a later call for this model cannot answer the same
  // cancels twice.
  const std::vector<Uuid> ids = std::move(pending->second);
  managed->pending_cancels.erase(pending);
  for (const Uuid& id : ids) {
    push_model_action_update(*managed, {.action_id = id,
                                        .model_id = model_id,
                                        .state = NodeModelActionState::Canceled,
                                        .inventory_state = inventory_state,
                                        .cached_bytes = cached_bytes,
                                        .message = message});
  }
}

}  // namespace zarn::model_cache
