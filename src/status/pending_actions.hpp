#pragma once
// The operator actions a heartbeat answer listed, as the registry keeps them between the
// executor's steps. One answer can list thousands of actions, each reported in several steps:
// a step finds its action through an index by action id, and a finished action is only marked,
// leaving the list when the list is next read, so that every step costs a lookup and the whole
// answer stays linear in its size.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/models/operator_actions.hpp"
#include "core/types/uuid.hpp"

namespace zarn::status {

// Not thread-safe: the diagnostics registry's lock guards it.
class PendingOperatorActions {
 public:
  // The answer's list, unchanged and in its order.
  void replace(std::vector<models::NodeOperatorAction> actions);

  // One step of an action: the first pending entry with `action_id` takes the state and `now`
  // as its update time, `message` as its instructions and `failure` as its note when given.
  // A finished state (completed, failed, canceled) then removes every entry with that id.
  // An id that is not pending changes nothing.
  void apply_step(const Uuid& action_id, models::NodeOperatorActionState state, UtcTime now,
                  const std::optional<std::string>& message, const std::optional<std::string>& failure);

  // The entries still pending, in the answer's order.
  const std::vector<models::NodeOperatorAction>& list();

 private:
  void index_all();

  std::vector<models::NodeOperatorAction> actions_;
  std::vector<bool> removed_;  // one flag per entry of actions_
  std::size_t removed_count_ = 0;
  // The positions of the entries not removed, by action id, in list order.
  std::map<Uuid, std::vector<std::size_t>> positions_;
};

}  // namespace zarn::status
