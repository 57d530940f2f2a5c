// From a job's model id to the source that runs it, and the marks a job leaves on a managed model.

#include <fmt/format.h>

#include "core/error/error.hpp"
#include "src/paths/file_calls_off_thread.hpp"
#include "src/runtime/llama_cli_runtime.hpp"

namespace zarn::runtime {

using models::ManagedModelInventoryState;

namespace {

std::string not_available_text(const std::string& model_id) {
  return fmt::format("model '{}' is not configured or staged on this node", model_id);
}

// The managed copy of `model_id` as a local source, when it is staged or in use and its artifact
// is there; with `mark_in_use`, marked in use under the lock that found it so. The artifact is
// looked at with the lock free and off the I/O thread (its mount may not answer), then the entry
// is checked again: a staging or an eviction meanwhile changes its path or state.
boost::asio::awaitable<std::optional<ModelSource>> managed_source(const model_cache::SharedManagedState& state,
                                                                 const std::string& model_id, bool mark_in_use) {
  const auto usable = [&model_id](const model_cache::ManagedRuntimeState& managed) -> const model_cache::ManagedLocalModel* {
    const auto entry = managed.inventory.find(model_id);
    if (entry == managed.inventory.end()) return nullptr;
    const ManagedModelInventoryState inventory_state = entry->second.state;
    const bool staged = inventory_state == ManagedModelInventoryState::Staged || inventory_state == ManagedModelInventoryState::InUse;
    return staged ? &entry->second : nullptr;
  };
  std::optional<ModelSource> looked_at;
  for (;;) {
    {
      auto managed = co_await state->lock();
      const model_cache::ManagedLocalModel* model = usable(*managed);
      if (model == nullptr) co_return std::nullopt;
      const ModelSource source{.runtime_kind = model->kind, .location = model_cache::LocalModel{model->staged_path}};
      if (looked_at == source) {
        if (mark_in_use) model_cache::mark_model_state(*managed, model_id, ManagedModelInventoryState::InUse, true);
        co_return source;
      }
      looked_at = source;
    }
    if (!co_await paths::metadata_readable_off_thread(std::get<model_cache::LocalModel>(looked_at->location).path)) {
      co_return std::nullopt;
    }
  }
}

}  // namespace

boost::asio::awaitable<ModelSource> LlamaCliRuntime::resolve_model_source(std::string model_id) const {
  if (const auto configured = model_sources_.find(model_id); configured != model_sources_.end()) {
    co_return configured->second;
  }
  std::optional<ModelSource> staged = co_await managed_source(managed_state_, model_id, false);
  if (!staged) throw Error(not_available_text(model_id));
  co_return std::move(*staged);
}

boost::asio::awaitable<ModelSource> LlamaCliRuntime::resolve_model_source_in_use(std::string model_id) const {
  if (const auto configured = model_sources_.find(model_id); configured != model_sources_.end()) {
    auto managed = co_await managed_state_->lock();
    model_cache::mark_model_state(*managed, model_id, ManagedModelInventoryState::InUse, true);
    co_return configured->second;
  }
  std::optional<ModelSource> staged = co_await managed_source(managed_state_, model_id, true);
  if (!staged) throw Error(not_available_text(model_id));
  co_return std::move(*staged);
}

boost::asio::awaitable<void> LlamaCliRuntime::mark_model_state(std::string model_id, ManagedModelInventoryState state,
                                                               bool touch) const {
  auto managed = co_await managed_state_->lock();
  model_cache::mark_model_state(*managed, model_id, state, touch);
}

}  // namespace zarn::runtime
