#pragma once
// Whether the configured model sources are already on this host, as the control plane is told
// in registrations and heartbeats. Managed models are not here: the inventory reports them.

#include <string>
#include <vector>

#include "core/models/node_inventory.hpp"
#include "src/config/environment.hpp"
#include "src/model_cache/model_source.hpp"

namespace zarn::model_cache {

// One report per source, by model id: a Hugging Face source is cached when the hub cache holds
// its model file (GGUF) or a snapshot (MLX), cold when it does not, and unknown, with a warning
// "failed to inspect local model cache state", when the cache cannot be read; a local source is
// cached when its path is there, else cold. Never fails; reads the file system (blocking).
std::vector<models::NodeModelCacheStateReport> model_cache_states(
    const ModelSourceTable& sources, const config::Environment& env = config::Environment::process());

// The state of one of them, `source` configured as `model_id`, as model_cache_states finds it.
models::NodeModelCacheState model_cache_state(const std::string& model_id, const ModelSource& source,
                                              const config::Environment& env = config::Environment::process());

}  // namespace zarn::model_cache
