// The runtime's part in the managed models: the control plane's model actions handed to the
// model manager, with what a staging needs of the inference tools (the downloads and the
// resident server a fresh model is loaded into).

#include <spdlog/spdlog.h>

#include <exception>

#include "core/error/error.hpp"
#include "src/async/task.hpp"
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
  asio::awaitable<void> warm_mlx_repository(std::string) const override {
    throw Error("the MLX helper is not available in this build");
    co_return;
  }
  asio::awaitable<void> hot_load_resident_model(std::string model_id, std::filesystem::path staged_path) const override {
    return runtime_.hot_load_resident_model(std::move(model_id), std::move(staged_path));
  }

 private:
  LlamaCliRuntime runtime_;
};

}  // namespace

asio::awaitable<async::TaskHandle> LlamaCliRuntime::reconcile_model_actions(
    std::vector<models::NodeModelAction> actions) const {
  model_cache::ModelManager manager{managed_state_, std::make_shared<RuntimeModelHost>(*this)};
  async::TaskHandle worker = co_await model_cache::reconcile_model_actions(std::move(manager), std::move(actions));
  co_return worker;
}

asio::awaitable<void> LlamaCliRuntime::hot_load_resident_model(std::string model_id,
                                                               std::filesystem::path staged_path) const {
  if (!llama_servers_.enabled) co_return;
  spdlog::debug(config::log_line("resident hot-load skipped",
                                 {{"model", model_id},
                                  {"error", "the resident llama-server pool cannot start servers in this build"}}));
  (void)staged_path;
}

std::vector<models::NodeModelCacheStateReport> LlamaCliRuntime::model_cache_states() const {
  return model_cache::model_cache_states(model_sources_);
}

asio::awaitable<telemetry::DiskCapacity> LlamaCliRuntime::disk_capacity_snapshot() const {
  return model_cache::disk_capacity_snapshot(managed_state_);
}

}  // namespace zarn::runtime
