#include "src/runtime/llama_cli_runtime.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <ranges>
#include <string>

#include "core/error/error.hpp"
#include "core/text/text.hpp"
#include "src/async/offload.hpp"
#include "src/config/logging.hpp"
#include "src/telemetry/host_telemetry.hpp"

namespace zarn::runtime {
namespace {

using model_cache::has_source_of_kind;

// What a telemetry sample reads of the runtime, for the configuration it is taken under.
class TelemetrySource final : public telemetry::TelemetryRuntime {
 public:
  TelemetrySource(const LlamaCliRuntime& runtime, const config::Cli& cli) : runtime_(runtime), cli_(cli) {}

  std::uint16_t effective_max_concurrent_jobs() const override { return runtime_.effective_max_concurrent_jobs(cli_); }
  boost::asio::awaitable<telemetry::DiskCapacity> disk_capacity_snapshot() const override {
    return runtime_.disk_capacity_snapshot();
  }
  // No managed model is staged before the model manager exists.
  boost::asio::awaitable<std::vector<std::uint64_t>> managed_cached_bytes() const override {
    co_return std::vector<std::uint64_t>{};
  }
  boost::asio::awaitable<telemetry::ManagedModelFigures> managed_model_figures() const override {
    telemetry::ManagedModelFigures figures{.cache_limit_bytes = runtime_.managed_state()->cache_limit_bytes()};
    co_return figures;
  }

 private:
  const LlamaCliRuntime& runtime_;
  const config::Cli& cli_;
};

}  // namespace

LlamaCliRuntime::LlamaCliRuntime(const config::Cli& cli, ModelSourceTable model_sources,
                                 std::shared_ptr<openclaw::OpenClawRuntimeSupervisor> openclaw_host)
    : mlx_resident_worker_(cli.mlx_resident_worker),
      mlx_resident_worker_count_(cli.mlx_resident_worker_count),
      manages_models_(cli.managed_models || text::trim(cli.model_sources).empty()),
      context_size_(cli.context_size),
      llama_tokenize_path_(cli.llama_tokenize_path),
      model_sources_(std::move(model_sources)),
      mlx_workers_(std::make_shared<backends::MlxWorkerPool>(cli.mlx_resident_worker_count)),
      openclaw_host_(std::move(openclaw_host)),
      managed_state_(std::make_shared<model_cache::ManagedRuntimeState>(cli.model_cache_root_path(),
                                                                        cli.model_cache_max_bytes)),
      telemetry_sampler_(std::make_shared<telemetry::HostTelemetrySampler>()) {}

LlamaCliRuntime LlamaCliRuntime::from_config(const config::Cli& cli) {
  if (!text::trim(cli.model_sources).empty()) {
    throw Error(
        "local model sources (--model-sources) are not supported by this build yet; leave the option empty so that "
        "the control plane manages the node's models");
  }
  if (cli.openclaw_runtime_host_enabled) {
    spdlog::warn("the OpenClaw runtime host is not available in this build; running without it");
  }
  return LlamaCliRuntime(cli, {}, nullptr);
}

bool LlamaCliRuntime::has_mlx_source() const {
  return has_source_of_kind(model_sources_, model_cache::ModelRuntimeKind::Mlx);
}

std::uint16_t LlamaCliRuntime::effective_max_concurrent_jobs(const config::Cli& cli) const {
  std::uint16_t cap = std::max<std::uint16_t>(cli.max_concurrent_jobs, 1);
  if (mlx_resident_worker_ && has_mlx_source()) {
    const std::uint16_t limit = std::max<std::uint16_t>(mlx_workers_->effective_worker_limit(), 1);
    cap = std::min({cap, mlx_workers_->configured_worker_count(), limit});
  }
  return cap;
}

std::vector<std::string> LlamaCliRuntime::supported_models() const {
  // The table is a std::map, so its keys come sorted. (A loop, not std::views::keys, which
  // clang 14 cannot compile against libstdc++ 12: the fuzz builds use clang.)
  std::vector<std::string> ids;
  ids.reserve(model_sources_.size());
  for (const auto& entry : model_sources_) ids.push_back(entry.first);
  return ids;
}

std::vector<models::NodeModelExecutionCapabilities> LlamaCliRuntime::model_execution_capabilities() const {
  std::vector<models::NodeModelExecutionCapabilities> served;
  for (const auto& [model, source] : model_sources_) {
    served.push_back({
        .model = model,
        .chat = true,
        .embeddings = source.runtime_kind == model_cache::ModelRuntimeKind::Gguf,
        .tools = true,
    });
  }
  return served;
}

std::optional<models::OpenClawRuntimeNodeCapabilities> LlamaCliRuntime::openclaw_capabilities() const {
  if (!openclaw_host_) return std::nullopt;
  return openclaw_host_->node_capabilities();
}

boost::asio::awaitable<models::NodeExecutionProfile> LlamaCliRuntime::execution_profile() const {
  std::vector<std::string> backends;
  if (has_source_of_kind(model_sources_, model_cache::ModelRuntimeKind::Gguf)) backends.emplace_back("llama.cpp");
  if (has_mlx_source()) backends.emplace_back("mlx");
  std::string joined;
  for (const auto& backend : backends) joined += (joined.empty() ? "" : "+") + backend;
  models::NodeExecutionProfile profile{
      .runtime_backend = std::move(joined),
      .context_window = context_size_,
      .tokenizer_revision = llama_tokenize_path_,
  };
  co_return profile;
}

std::vector<models::NodeModelCacheStateReport> LlamaCliRuntime::model_cache_states() const {
  std::vector<models::NodeModelCacheStateReport> reports;
  for (const auto& [model, source] : model_sources_) reports.push_back({.model = model});
  return reports;
}

boost::asio::awaitable<std::vector<models::NodeManagedModelInventoryReport>>
LlamaCliRuntime::managed_inventory_reports() const {
  co_return std::vector<models::NodeManagedModelInventoryReport>{};
}

boost::asio::awaitable<std::vector<models::OpenClawRuntimeInventoryReport>> LlamaCliRuntime::openclaw_inventory() const {
  co_return std::vector<models::OpenClawRuntimeInventoryReport>{};
}

boost::asio::awaitable<std::vector<models::NodeModelActionUpdate>> LlamaCliRuntime::take_model_action_updates() const {
  co_return managed_state_->take_updates();
}

boost::asio::awaitable<void> LlamaCliRuntime::reconcile_model_actions(std::vector<models::NodeModelAction> actions) const {
  if (!manages_models_ || actions.empty()) co_return;
  std::vector<std::string> ids;
  for (const auto& action : actions) ids.push_back(action.action_id.to_string());
  spdlog::warn(config::log_line("model actions are not carried out by this build; leaving them to the control plane",
                                {{"action_ids", config::log_list(ids)}}));
}

boost::asio::awaitable<models::NodeHostTelemetry> LlamaCliRuntime::host_telemetry(const config::Cli& cli,
                                                                                  std::uint16_t active_jobs) const {
  const TelemetrySource source(*this, cli);
  auto sample = co_await telemetry::host_telemetry(*telemetry_sampler_, source, active_jobs);
  co_return sample;
}

boost::asio::awaitable<telemetry::DiskCapacity> LlamaCliRuntime::disk_capacity_snapshot() const {
  auto measure = [root = managed_state_->cache_root()] { return telemetry::disk_capacity_for(root); };
  auto capacity = co_await async::offload(std::move(measure));
  co_return capacity;
}

boost::asio::awaitable<void> LlamaCliRuntime::reconcile_mlx_worker_pressure(const models::NodeHostTelemetry& sample,
                                                                            std::uint16_t active_jobs) const {
  using models::PressureLevel;
  const std::uint16_t configured = mlx_resident_worker_count_;
  if (!mlx_resident_worker_ || !has_mlx_source() || configured < 2) co_return;

  std::uint16_t target = configured;
  if (sample.memory_pressure == PressureLevel::Critical) {
    target = 1;
  } else if (sample.memory_pressure == PressureLevel::Warning ||
             (sample.swap_pressure == PressureLevel::Critical && sample.swap_used_mb >= 8192)) {
    target = static_cast<std::uint16_t>(configured - configured / 2);
  }
  const auto limit = std::min<std::uint16_t>(configured, std::max<std::uint16_t>(target, 1));
  const std::uint16_t previous = mlx_workers_->exchange_effective_worker_limit(limit);

  const std::string memory = std::string(variant_name(sample.memory_pressure));
  const std::string swap = std::string(variant_name(sample.swap_pressure));
  if (target != previous) {
    const auto line = config::log_line(
        target < previous ? "reduced effective resident MLX workers under host pressure"
                          : "restored effective resident MLX worker capacity",
        {{"configured_worker_count", std::to_string(configured)},
         {"previous_worker_count", std::to_string(previous)},
         {"target_worker_count", std::to_string(target)},
         {"memory_pressure", memory},
         {"swap_pressure", swap}});
    if (target < previous) {
      spdlog::warn(line);
    } else {
      spdlog::info(line);
    }
  }
  if (active_jobs != 0 || target >= configured) co_return;
  const std::size_t removed = co_await mlx_workers_->trim_workers_above_limit(limit);
  if (removed == 0) co_return;
  spdlog::info(config::log_line("trimmed resident MLX workers under host pressure",
                                {{"removed", std::to_string(removed)},
                                 {"target_worker_count", std::to_string(target)},
                                 {"memory_pressure", memory},
                                 {"swap_pressure", swap}}));
}

}  // namespace zarn::runtime
