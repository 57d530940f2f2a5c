#include "src/model_cache/managed_state.hpp"

namespace zarn::model_cache {

using models::ManagedModelInventoryState;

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
  const auto entry = state.inventory.find(model_id);
  if (entry == state.inventory.end()) return;
  entry->second.state = inventory_state;
  if (touch) entry->second.last_used_at = UtcTime::now();
  if (inventory_state == ManagedModelInventoryState::Staged || inventory_state == ManagedModelInventoryState::InUse) {
    entry->second.failure.reset();
  }
}

}  // namespace zarn::model_cache
