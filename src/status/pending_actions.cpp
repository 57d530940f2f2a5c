/*
 * Applies executor steps to a list of operator actions through an index of list positions by id.
 * Finishing an action only flags its entries and drops its id, so the other positions stay valid.
 * The next read compacts the list and rebuilds the index.
 */
#include "src/status/pending_actions.hpp"

#include <utility>

namespace zarn::status {
namespace {

using models::NodeOperatorActionState;

bool is_finished(NodeOperatorActionState state) {
  return state == NodeOperatorActionState::Completed || state == NodeOperatorActionState::Failed ||
         state == NodeOperatorActionState::Canceled;
}

}  // namespace

void PendingOperatorActions::replace(std::vector<models::NodeOperatorAction> actions) {
  actions_ = std::move(actions);
  index_all();
}

void PendingOperatorActions::apply_step(const Uuid& action_id, NodeOperatorActionState state, UtcTime now,
                                        const std::optional<std::string>& message,
                                        const std::optional<std::string>& failure) {
  const auto found = positions_.find(action_id);
  if (found == positions_.end()) return;
  // An indexed id has at least one position, so front() is valid; with duplicate ids only the
  // first entry shows the step.
  models::NodeOperatorAction& action = actions_[found->second.front()];
  action.state = state;
  action.updated_at = now;
  if (message) action.instructions = message;
  if (failure) action.note = failure;
  if (!is_finished(state)) return;
  for (const std::size_t position : found->second) removed_[position] = true;
  removed_count_ += found->second.size();
  positions_.erase(found);
}

const std::vector<models::NodeOperatorAction>& PendingOperatorActions::list() {
  // For ids A, B, A with A finished, the flags are 1, 0, 1: B moves to slot 0, the size becomes 1
  // and B is indexed at 0.
  if (removed_count_ > 0) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < actions_.size(); ++i) {
      if (removed_[i]) continue;
      if (kept != i) actions_[kept] = std::move(actions_[i]);
      ++kept;
    }
    actions_.resize(kept);
    index_all();
  }
  return actions_;
}

void PendingOperatorActions::index_all() {
  removed_.assign(actions_.size(), false);
  removed_count_ = 0;
  positions_.clear();
  for (std::size_t i = 0; i < actions_.size(); ++i) positions_[actions_[i].action_id].push_back(i);
}

}  // namespace zarn::status
