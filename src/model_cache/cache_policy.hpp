#pragma once
// The control plane's guidance on how the node should keep its model cache, as a heartbeat
// answer carries it.

#include <optional>

#include "core/models/heartbeat_answer.hpp"

namespace zarn::model_cache {

// Logs INFO "received model cache policy hint" when the hint names a desired or protected model
// or gives a cache size or free-space target; says nothing otherwise.
void log_cache_policy_hint(const std::optional<models::NodeModelCachePolicyHint>& hint);

}  // namespace zarn::model_cache
