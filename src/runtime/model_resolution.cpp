// From a job's model id to the source that runs it, and the marks a job leaves on a managed model.

#include <fmt/format.h>

#include "core/error/error.hpp"
#include "src/paths/file_access.hpp"
#include "src/runtime/llama_cli_runtime.hpp"

namespace zarn::runtime {

using models::ManagedModelInventoryState;

boost::asio::awaitable<ModelSource> LlamaCliRuntime::resolve_model_source(std::string model_id) const {
  if (const auto configured = model_sources_.find(model_id); configured != model_sources_.end()) {
    co_return configured->second;
  }
  std::optional<ModelSource> staged;
  {
    auto state = co_await managed_state_->lock();
    const auto entry = state->inventory.find(model_id);
    if (entry != state->inventory.end() &&
        (entry->second.state == ManagedModelInventoryState::Staged ||
         entry->second.state == ManagedModelInventoryState::InUse) &&
        paths::metadata_readable(entry->second.staged_path)) {
      staged = ModelSource{.runtime_kind = entry->second.kind,
                           .location = model_cache::LocalModel{entry->second.staged_path}};
    }
  }
  if (!staged) throw Error(fmt::format("model '{}' is not configured or staged on this node", model_id));
  co_return std::move(*staged);
}

boost::asio::awaitable<void> LlamaCliRuntime::mark_model_state(std::string model_id, ManagedModelInventoryState state,
                                                               bool touch) const {
  auto managed = co_await managed_state_->lock();
  model_cache::mark_model_state(*managed, model_id, state, touch);
}

}  // namespace zarn::runtime
