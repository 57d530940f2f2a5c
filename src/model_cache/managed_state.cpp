/*
 * Reads and changes the managed-model state in memory; nothing here takes the lock or touches the
 * disk. Two paths move a model's inventory state: job marks, which count running jobs and switch
 * between staged and in use, and action reports, which set the state they carry and queue an
 * update. Both find the model by its id, but a mark ignores an unknown model while a report
 * creates its entry.
 */
#include "src/model_cache/managed_state.hpp"

namespace zarn::model_cache {

using models::ManagedModelInventoryState;
using models::NodeModelActionState;

namespace {

bool staged_or_in_use(ManagedModelInventoryState state) noexcept {
  return state == ManagedModelInventoryState::Staged || state == ManagedModelInventoryState::InUse;
}

// Counts one job of `model_id` as ended; whether others still run on it.
bool end_one_job(std::map<std::string, std::uint32_t>& jobs_running, const std::string& model_id) {
  const auto running = jobs_running.find(model_id);
  // No count means no start was marked; answering false lets the staged mark take effect as if
  // this job were the last.
  if (running == jobs_running.end()) return false;
  if (--running->second > 0) return true;
  jobs_running.erase(running);
  return false;
}

}  // namespace

std::vector<models::NodeManagedModelInventoryReport> managed_inventory_reports(const ManagedRuntimeState& state) {
  std::vector<models::NodeManagedModelInventoryReport> reports;
  if (!state.enabled) return reports;
  for (const auto& [model, entry] : state.inventory) {
    reports.push_back({
        .model = model,
        .state = entry.state,
        .cached_bytes = entry.cached_bytes,
        .last_used_at = entry.last_used_at,
        .failure = entry.failure,
        .readiness = entry.readiness,
    });
  }
  return reports;
}

void mark_model_state(ManagedRuntimeState& state, const std::string& model_id, ManagedModelInventoryState inventory_state,
                      bool touch) {
  // Counted whatever the model's state, so that each job's end matches its own start.
  bool others_running = false;
  if (inventory_state == ManagedModelInventoryState::InUse) {
    ++state.jobs_running[model_id];
  } else if (inventory_state == ManagedModelInventoryState::Staged) {
    others_running = end_one_job(state.jobs_running, model_id);
  }
  const auto entry = state.inventory.find(model_id);
  if (entry == state.inventory.end() || !staged_or_in_use(inventory_state) || !staged_or_in_use(entry->second.state)) {
    return;
  }
  // With two jobs on one model, their in_use marks bring the count to 2. The first staged mark
  // leaves 1 and the model stays in_use; the second erases the count and the model becomes staged.
  if (!others_running) entry->second.state = inventory_state;
  if (touch) entry->second.last_used_at = UtcTime::now();
  entry->second.failure.reset();
}

std::string_view model_action_phase(NodeModelActionState state) noexcept {
  switch (state) {
    case NodeModelActionState::Queued:
      return "queued";
    case NodeModelActionState::Deferred:
      return "deferred";
    case NodeModelActionState::Acknowledged:
      return "accepted";
    case NodeModelActionState::Running:
      return "running";
    case NodeModelActionState::Completed:
      return "completed";
    case NodeModelActionState::Failed:
      return "failed";
    case NodeModelActionState::Canceled:
      return "canceled";
  }
  // Reached only with a value outside the enumeration. The switch has no default label, so
  // compilers can warn when a new state is not handled.
  return "queued";
}

void push_model_action_update(ManagedRuntimeState& state, const ModelActionReport& report) {
  state.actions[report.action_id] = report.state;
  if (report.model_id) {
    // An existing entry is left as it is, so the default path below is set for a new one and does
    // not overwrite the path of a model already known.
    auto [entry, created] = state.inventory.try_emplace(*report.model_id);
    ManagedLocalModel& model = entry->second;
    if (created) model.staged_path = state.cache_root / *report.model_id;
    if (report.inventory_state) {
      model.state = *report.inventory_state;
      if (staged_or_in_use(model.state)) {
        model.failure.reset();
        model.last_used_at = UtcTime::now();
      } else if (model.state == ManagedModelInventoryState::Missing ||
                 model.state == ManagedModelInventoryState::Failed) {
        model.readiness.reset();
      }
    }
    if (report.cached_bytes) model.cached_bytes = *report.cached_bytes;
    // Comes after the reset above, so a report that carries both a staged state and a failure text
    // keeps the text. A report without one leaves the earlier text unless its state cleared it.
    if (report.failure) model.failure = report.failure;
  }
  // Queued even when the report names no model. Running with 500 cached bytes gives 500 done and
  // no total; completed with 500 gives 500 for both.
  state.updates.push_back({
      .action_id = report.action_id,
      .state = report.state,
      .phase = std::string(model_action_phase(report.state)),
      .bytes_done = report.cached_bytes,
      .bytes_total = report.state == NodeModelActionState::Completed ? report.cached_bytes : std::nullopt,
      .retry_count = 0,
      .cancel_requested = report.state == NodeModelActionState::Canceled ? std::optional(true) : std::nullopt,
      .inventory_state = report.inventory_state,
      .cached_bytes = report.cached_bytes,
      .message = report.message,
      .failure = report.failure,
  });
}

std::optional<std::uint64_t> current_cached_bytes(const ManagedRuntimeState& state, const std::string& model_id) {
  const auto entry = state.inventory.find(model_id);
  // None means the model is unknown, which differs from an entry whose size is 0.
  if (entry == state.inventory.end()) return std::nullopt;
  return entry->second.cached_bytes;
}

std::optional<ManagedModelInventoryState> current_inventory_state(const ManagedRuntimeState& state,
                                                                  const std::string& model_id) {
  const auto entry = state.inventory.find(model_id);
  if (entry == state.inventory.end()) return std::nullopt;
  return entry->second.state;
}

}  // namespace zarn::model_cache
