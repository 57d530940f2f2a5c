// The operator-action half of the diagnostics registry: the pending actions of the latest
// heartbeat answer, the steps the action executor reports, and the updates queued for the
// next heartbeat.

#include <fmt/format.h>

#include <utility>

#include "src/status/diagnostics_registry.hpp"

namespace zarn::status {

void AgentDiagnosticsRegistry::set_pending_operator_actions(std::vector<models::NodeOperatorAction> actions) {
  PoisoningMutex::Guard guard(mutex_);
  // The answer's list is the truth: no merge with what the executor marked, which works on its
  // own copy of the list.
  state_.operator_actions.replace(std::move(actions));
  sync_locked(state_);
}

void AgentDiagnosticsRegistry::update_operator_action_state(Uuid action_id, models::NodeOperatorActionKind kind,
                                                            models::NodeOperatorActionState state,
                                                            std::optional<std::string> message,
                                                            std::optional<std::string> failure) {
  PoisoningMutex::Guard guard(mutex_);
  state_.operator_actions.apply_step(action_id, state, UtcTime::now(), message, failure);
  const std::string event_message =
      message ? *message : failure ? *failure : fmt::format("operator action {}", models::variant_name(state));
  state_.operator_action_updates.push_back(
      {.action_id = action_id, .kind = kind, .state = state, .message = std::move(message), .failure = std::move(failure)});
  push_event_locked(state_, "operator_action", event_message, std::nullopt, kind, std::nullopt, std::nullopt);
  sync_locked(state_);
}

std::vector<models::NodeOperatorActionUpdate> AgentDiagnosticsRegistry::take_operator_action_updates() {
  PoisoningMutex::Guard guard(mutex_);
  return std::exchange(state_.operator_action_updates, {});
}

}  // namespace zarn::status
