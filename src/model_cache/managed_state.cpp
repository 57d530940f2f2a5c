#include "src/model_cache/managed_state.hpp"

#include <utility>

namespace zarn::model_cache {

void ManagedRuntimeState::queue_update(models::NodeModelActionUpdate update) {
  const std::lock_guard lock(mutex_);
  updates_.push_back(std::move(update));
}

std::vector<models::NodeModelActionUpdate> ManagedRuntimeState::take_updates() {
  const std::lock_guard lock(mutex_);
  return std::exchange(updates_, {});
}

}  // namespace zarn::model_cache
