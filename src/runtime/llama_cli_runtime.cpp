#include "src/runtime/llama_cli_runtime.hpp"

#include <algorithm>
#include <ranges>

namespace zarn::runtime {
namespace {

bool has_source_of_kind(const ModelSourceTable& sources, model_cache::ModelRuntimeKind kind) {
  return std::ranges::any_of(sources, [kind](const auto& entry) { return entry.second.runtime_kind == kind; });
}

}  // namespace

LlamaCliRuntime::LlamaCliRuntime(const config::Cli& cli, ModelSourceTable model_sources,
                                 std::shared_ptr<openclaw::OpenClawRuntimeSupervisor> openclaw_host)
    : mlx_resident_worker_(cli.mlx_resident_worker),
      context_size_(cli.context_size),
      llama_tokenize_path_(cli.llama_tokenize_path),
      model_sources_(std::move(model_sources)),
      mlx_workers_(std::make_shared<backends::MlxWorkerPool>(cli.mlx_resident_worker_count)),
      openclaw_host_(std::move(openclaw_host)) {}

std::uint16_t LlamaCliRuntime::effective_max_concurrent_jobs(const config::Cli& cli) const {
  std::uint16_t cap = std::max<std::uint16_t>(cli.max_concurrent_jobs, 1);
  if (mlx_resident_worker_ && has_source_of_kind(model_sources_, model_cache::ModelRuntimeKind::Mlx)) {
    const std::uint16_t limit = std::max<std::uint16_t>(mlx_workers_->effective_worker_limit(), 1);
    cap = std::min({cap, mlx_workers_->configured_worker_count(), limit});
  }
  return cap;
}

boost::asio::awaitable<models::NodeExecutionProfile> LlamaCliRuntime::execution_profile() const {
  std::vector<std::string> backends;
  if (has_source_of_kind(model_sources_, model_cache::ModelRuntimeKind::Gguf)) backends.emplace_back("llama.cpp");
  if (has_source_of_kind(model_sources_, model_cache::ModelRuntimeKind::Mlx)) backends.emplace_back("mlx");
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
  // The table is a std::map, so its keys come sorted.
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

}  // namespace zarn::runtime
