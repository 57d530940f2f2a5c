// The operator-action half of the diagnostics registry: the pending actions of the latest
// heartbeat answer, the steps the action executor reports, and the updates queued for the
// next heartbeat.

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "src/status/diagnostics_registry.hpp"

namespace zarn::status {
namespace {

using models::NodeOperatorActionState;

bool is_finished(NodeOperatorActionState state) {
  return state == NodeOperatorActionState::Completed || state == NodeOperatorActionState::Failed ||
         state == NodeOperatorActionState::Canceled;
}

}  // namespace

void AgentDiagnosticsRegistry::set_pending_operator_actions(std::vector<models::NodeOperatorAction> actions) {
  PoisoningMutex::Guard guard(mutex_);
  // The answer's list is the truth: no merge with what the executor marked, which works on its
  // own copy of the list.
  state_.operator_actions = std::move(actions);
  sync_locked(state_);
}

void AgentDiagnosticsRegistry::update_operator_action_state(Uuid action_id, models::NodeOperatorActionKind kind,
                                                            NodeOperatorActionState state,
                                                            std::optional<std::string> message,
                                                            std::optional<std::string> failure) {
  PoisoningMutex::Guard guard(mutex_);
  const UtcTime now = UtcTime::now();
  auto& actions = state_.operator_actions;
  const auto same_id = [&](const models::NodeOperatorAction& a) { return a.action_id == action_id; };
  if (const auto found = std::find_if(actions.begin(), actions.end(), same_id); found != actions.end()) {
    found->state = state;
    found->updated_at = now;
    if (message) found->instructions = message;
    if (failure) found->note = failure;
  }
  const std::string event_message =
      message ? *message : failure ? *failure : fmt::format("operator action {}", models::variant_name(state));
  state_.operator_action_updates.push_back(
      {.action_id = action_id, .kind = kind, .state = state, .message = std::move(message), .failure = std::move(failure)});
  if (is_finished(state)) std::erase_if(actions, same_id);
  push_event_locked(state_, "operator_action", event_message, std::nullopt, kind, std::nullopt, std::nullopt);
  sync_locked(state_);
}

std::vector<models::NodeOperatorActionUpdate> AgentDiagnosticsRegistry::take_operator_action_updates() {
  PoisoningMutex::Guard guard(mutex_);
  return std::exchange(state_.operator_action_updates, {});
}

}  // namespace zarn::status
