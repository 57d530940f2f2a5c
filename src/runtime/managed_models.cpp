// The runtime's part in the managed models: the control plane's model actions handed to the
// model manager, with what staging and eviction need of the inference tools (the downloads,
// the resident server a fresh model is loaded into, and the resident servers and helpers that
// hold a removed model's file open).

#include <spdlog/spdlog.h>

#include <exception>
#include <memory>

#include "core/error/error.hpp"
#include "src/async/task.hpp"
#include "src/backends/mlx/mlx_generation_input.hpp"
#include "src/config/error_report.hpp"
#include "src/config/logging.hpp"
#include "src/model_cache/cache_space.hpp"
#include "src/model_cache/model_actions.hpp"
#include "src/model_cache/source_cache_states.hpp"
#include "src/runtime/llama_cli_runtime.hpp"

namespace zarn::runtime {
namespace {

namespace asio = boost::asio;

// What a staging needs of the runtime, over a clone of it.
class RuntimeModelHost final : public model_cache::ManagedModelHost {
 public:
  explicit RuntimeModelHost(LlamaCliRuntime runtime) : runtime_(std::move(runtime)) {}

  asio::awaitable<void> warm_gguf_repository(std::string repository) const override {
    return runtime_.ensure_hugging_face_model_cached(std::move(repository));
  }
  asio::awaitable<void> warm_mlx_repository(std::string repository) const override {
    return runtime_.ensure_mlx_model_cached(std::move(repository));
  }
  asio::awaitable<void> hot_load_resident_model(std::string model_id, std::filesystem::path staged_path) const override {
    return runtime_.hot_load_resident_model(std::move(model_id), std::move(staged_path));
  }
  asio::awaitable<void> release_resident_model(model_cache::ModelRuntimeKind kind,
                                               std::filesystem::path staged_path) const override {
    return runtime_.release_resident_model(kind, std::move(staged_path));
  }

 private:
  LlamaCliRuntime runtime_;
};

}  // namespace

asio::awaitable<async::TaskHandle> LlamaCliRuntime::reconcile_model_actions(
    std::vector<models::NodeModelAction> actions) const {
  // Nearly every heartbeat answer lists none: no manager, and no clone of the runtime for it.
  if (actions.empty()) co_return async::TaskHandle{};
  model_cache::ModelManager manager{managed_state_, std::make_shared<RuntimeModelHost>(*this)};
  async::TaskHandle worker = co_await model_cache::reconcile_model_actions(std::move(manager), std::move(actions));
  co_return worker;
}

asio::awaitable<void> LlamaCliRuntime::hot_load_resident_model(std::string model_id,
                                                               std::filesystem::path staged_path) const {
  if (!llama_servers_.enabled) co_return;
  const model_cache::ModelSource source{.runtime_kind = model_cache::ModelRuntimeKind::Gguf,
                                        .location = model_cache::LocalModel{std::move(staged_path)}};
  std::shared_ptr<backends::LlamaServerProcess> server;
  std::exception_ptr unavailable;
  try {
    server = co_await llama_servers_.get_or_spawn(source, context_size_);
  } catch (...) {
    unavailable = std::current_exception();
  }
  if (unavailable) {
    // The staged copy is in the inventory already: a server that will not start only means the
    // first job of the model starts one itself (or falls back to llama-cli). A shutdown still
    // ends the staging here.
    co_await async::throw_if_cancelled();
    spdlog::debug(config::log_line("resident hot-load skipped",
                                   {{"model", model_id}, {"error", config::format_error_detail(unavailable)}}));
    co_return;
  }
  co_await server->warm_hot_slots(server->slot_count);
  spdlog::debug(config::log_line("resident llama.cpp server hot-loaded staged model", {{"model", model_id}}));
}

asio::awaitable<void> LlamaCliRuntime::release_resident_model(model_cache::ModelRuntimeKind kind,
                                                              std::filesystem::path staged_path) const {
  const model_cache::ModelSource source{.runtime_kind = kind, .location = model_cache::LocalModel{std::move(staged_path)}};
  if (kind == model_cache::ModelRuntimeKind::Mlx) {
    mlx_workers_->remove(backends::mlx_model_reference(source));
    co_return;
  }
  co_await llama_servers_.remove_model(source);
}

asio::awaitable<std::vector<models::NodeModelCacheStateReport>> LlamaCliRuntime::model_cache_states() const {
  std::vector<models::NodeModelCacheStateReport> reports;
  for (const auto& [model, source] : model_sources_) {
    const models::NodeModelCacheState state = co_await source_cache_states_.get(model);
    reports.push_back({.model = model, .state = state});
  }
  co_return reports;
}

async::KeptMeasure<std::string, models::NodeModelCacheState> LlamaCliRuntime::kept_source_cache_states(
    ModelSourceTable sources) {
  auto measure = [sources = std::move(sources)](const std::string& model_id) {
    return model_cache::model_cache_state(model_id, sources.at(model_id));
  };
  return {std::move(measure), models::NodeModelCacheState::Unknown};
}

asio::awaitable<telemetry::DiskCapacity> LlamaCliRuntime::disk_capacity_snapshot() const {
  return model_cache::kept_disk_capacity_snapshot(managed_state_);
}

}  // namespace zarn::runtime
