// What the runtime tells the control plane about the node besides its execution profile: the
// models it serves, their cache states, the managed inventory and its updates, the OpenClaw
// host, and host telemetry.

#include <spdlog/spdlog.h>

#include <ranges>
#include <string>

#include "src/config/logging.hpp"
#include "src/runtime/llama_cli_runtime.hpp"
#include "src/telemetry/host_telemetry.hpp"

namespace zarn::runtime {
namespace {

// What a telemetry sample reads of the runtime, for the configuration it is taken under.
class TelemetrySource final : public telemetry::TelemetryRuntime {
 public:
  TelemetrySource(const LlamaCliRuntime& runtime, const config::Cli& cli) : runtime_(runtime), cli_(cli) {}

  std::uint16_t effective_max_concurrent_jobs() const override { return runtime_.effective_max_concurrent_jobs(cli_); }
  boost::asio::awaitable<telemetry::DiskCapacity> disk_capacity_snapshot() const override {
    return runtime_.disk_capacity_snapshot();
  }
  boost::asio::awaitable<std::vector<std::uint64_t>> managed_cached_bytes() const override {
    std::vector<std::uint64_t> bytes;
    auto state = co_await runtime_.managed_state()->lock();
    for (const auto& [model, entry] : state->inventory) bytes.push_back(entry.cached_bytes);
    co_return bytes;
  }
  boost::asio::awaitable<telemetry::ManagedModelFigures> managed_model_figures() const override {
    telemetry::ManagedModelFigures figures;
    auto state = co_await runtime_.managed_state()->lock();
    for (const auto& [model, entry] : state->inventory) figures.states.push_back(entry.state);
    figures.cache_limit_bytes = state->cache_budget_bytes.value_or(0);
    co_return figures;
  }

 private:
  const LlamaCliRuntime& runtime_;
  const config::Cli& cli_;
};

}  // namespace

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

boost::asio::awaitable<std::vector<models::NodeManagedModelInventoryReport>>
LlamaCliRuntime::managed_inventory_reports() const {
  auto state = co_await managed_state_->lock();
  co_return model_cache::managed_inventory_reports(*state);
}

boost::asio::awaitable<std::vector<models::OpenClawRuntimeInventoryReport>> LlamaCliRuntime::openclaw_inventory() const {
  if (!openclaw_host_) co_return std::vector<models::OpenClawRuntimeInventoryReport>{};
  std::vector<models::OpenClawRuntimeInventoryReport> reports = co_await openclaw_host_->inventory();
  co_return reports;
}

boost::asio::awaitable<std::vector<models::NodeModelActionUpdate>> LlamaCliRuntime::take_model_action_updates() const {
  auto state = co_await managed_state_->lock();
  co_return std::exchange(state->updates, {});
}

boost::asio::awaitable<models::NodeHostTelemetry> LlamaCliRuntime::host_telemetry(const config::Cli& cli,
                                                                                  std::uint16_t active_jobs) const {
  const TelemetrySource source(*this, cli);
  auto sample = co_await telemetry::host_telemetry(*telemetry_sampler_, source, active_jobs);
  co_return sample;
}

}  // namespace zarn::runtime
