// From a job's model id to the source that runs it, and the marks a job leaves on a managed model.

#include <fmt/format.h>

#include "core/error/error.hpp"
#include "src/paths/file_access.hpp"
#include "src/runtime/llama_cli_runtime.hpp"

namespace zarn::runtime {

using models::ManagedModelInventoryState;

namespace {

std::string not_available_text(const std::string& model_id) {
  return fmt::format("model '{}' is not configured or staged on this node", model_id);
}

// The managed copy of `model_id` as a local source, when it is staged or in use and there.
std::optional<ModelSource> managed_source(const model_cache::ManagedRuntimeState& state, const std::string& model_id) {
  const auto entry = state.inventory.find(model_id);
  if (entry == state.inventory.end()) return std::nullopt;
  const model_cache::ManagedLocalModel& model = entry->second;
  if (model.state != ManagedModelInventoryState::Staged && model.state != ManagedModelInventoryState::InUse) {
    return std::nullopt;
  }
  if (!paths::metadata_readable(model.staged_path)) return std::nullopt;
  return ModelSource{.runtime_kind = model.kind, .location = model_cache::LocalModel{model.staged_path}};
}

}  // namespace

boost::asio::awaitable<ModelSource> LlamaCliRuntime::resolve_model_source(std::string model_id) const {
  if (const auto configured = model_sources_.find(model_id); configured != model_sources_.end()) {
    co_return configured->second;
  }
  std::optional<ModelSource> staged;
  {
    auto state = co_await managed_state_->lock();
    staged = managed_source(*state, model_id);
  }
  if (!staged) throw Error(not_available_text(model_id));
  co_return std::move(*staged);
}

boost::asio::awaitable<ModelSource> LlamaCliRuntime::resolve_model_source_in_use(std::string model_id) const {
  std::optional<ModelSource> source;
  {
    auto state = co_await managed_state_->lock();
    if (const auto configured = model_sources_.find(model_id); configured != model_sources_.end()) {
      source = configured->second;
    } else {
      source = managed_source(*state, model_id);
    }
    if (source) model_cache::mark_model_state(*state, model_id, ManagedModelInventoryState::InUse, true);
  }
  if (!source) throw Error(not_available_text(model_id));
  co_return std::move(*source);
}

boost::asio::awaitable<void> LlamaCliRuntime::mark_model_state(std::string model_id, ManagedModelInventoryState state,
                                                               bool touch) const {
  auto managed = co_await managed_state_->lock();
  model_cache::mark_model_state(*managed, model_id, state, touch);
}

}  // namespace zarn::runtime
