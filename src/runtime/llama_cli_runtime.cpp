/*
 * Builds the runtime from the command line and the environment. The factory does the work that
 * touches the disk or can fail: it checks the prompt cache option, parses the model sources,
 * creates and scans the model cache root and sets up the OpenClaw host. The constructor then turns
 * those inputs and the plain settings into caches, worker and server pools and tool probes. The
 * remaining methods are small queries and a clean-up over that state.
 */
#include "src/runtime/llama_cli_runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "core/json/utf8.hpp"
#include "core/text/text.hpp"
#include "src/async/time.hpp"
#include "src/backends/llama/llama_cli_prompt_cache.hpp"
#include "src/paths/os_error.hpp"
#include "src/rust_audit/sandbox.hpp"

namespace zarn::runtime {
namespace {

// A floor, not a fixed size: a token count cache of 0 or 50 entries still gives 128 render
// entries, while 500 gives 500.
constexpr std::size_t kMinPromptRenderCacheEntries = 128;
// Handed to both tool probes as the lifetime of a stored answer.
constexpr std::chrono::minutes kToolProbeLifetime{10};

// An unset or blank variable falls back to the bare tool name. The trim serves only the blank
// test; a configured path is returned as written.
std::string embedding_tool_path(const config::Environment& env) {
  std::optional<std::string> configured = env.text("ZARN_LLAMA_EMBEDDING_PATH");
  if (configured && !text::trim(*configured).empty()) return std::move(*configured);
  return "llama-embedding";
}

// Treats a missing value and one of spaces alone alike. The result is a fresh string, because the
// trimmed view points into the argument.
std::optional<std::string> trimmed_unless_blank(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A byte limit of 0 on the command line stands for no budget and becomes an empty optional, so
// later code cannot take it for a budget of zero bytes.
model_cache::ManagedRuntimeState managed_runtime_state(const config::Cli& cli, model_cache::ManagedInventory inventory) {
  return {
      .enabled = cli.managed_models_enabled(),
      .cache_root = cli.model_cache_root_path(),
      .cache_budget_bytes = cli.model_cache_max_bytes == 0 ? std::nullopt : std::optional(cli.model_cache_max_bytes),
      .min_free_bytes = cli.model_cache_min_free_bytes,
      .inventory = std::move(inventory),
  };
}

}  // namespace

std::string_view runtime_backend_text(RuntimeBackend backend) noexcept {
  return backend == RuntimeBackend::Mlx ? "mlx" : "llama.cpp";
}

LlamaCliRuntime LlamaCliRuntime::from_config(const config::Cli& cli, const boost::asio::any_io_executor& executor) {
  // Checked before anything is created on disk. A blank directory counts as no prompt cache and
  // skips the check.
  if (const std::optional<std::string> cache_dir = trimmed_unless_blank(cli.llama_prompt_cache_dir)) {
    backends::ensure_llama_cli_takes_prompt_cache(cli.llama_cli_path, *cache_dir, cli.llama_prompt_cache_all);
  }
  RuntimeInputs inputs;
  inputs.model_sources = model_cache::parse_model_sources(cli.model_sources);

  const std::filesystem::path root = cli.model_cache_root_path();
  std::error_code error;
  // A root that already exists is no error here, so restarts pass. It must exist before the scan
  // below reads it.
  std::filesystem::create_directories(root, error);
  if (error) {
    // The path is made valid UTF-8 first, as a native path may hold any bytes and the message is
    // text.
    paths::throw_os_error(
        fmt::format("failed to create managed model cache root at {}", json::utf8::to_valid_lossy(root.native())), error);
  }
  inputs.managed_inventory = model_cache::scan_managed_inventory(root);

  inputs.openclaw_host = openclaw::OpenClawRuntimeSupervisor::from_config(cli, executor);
  return LlamaCliRuntime(cli, executor, std::move(inputs));
}

// Members are initialised in the order the class declares them, whatever the order here. The last
// entries read the tool paths, the model sources and the two probes from members, so those must be
// declared earlier. They cannot read the sources from inputs, which has been moved from by then.
// Each probe is shared between its kept measure and the direct query method, so both draw on one
// stored answer.
LlamaCliRuntime::LlamaCliRuntime(const config::Cli& cli, const boost::asio::any_io_executor& executor,
                                 RuntimeInputs inputs, const config::Environment& env)
    : llama_cli_path_(cli.llama_cli_path),
      llama_tokenize_path_(cli.llama_tokenize_path),
      mlx_python_path_(cli.mlx_python_path),
      llama_embedding_path_(embedding_tool_path(env)),
      model_sources_(std::move(inputs.model_sources)),
      token_count_cache_(std::make_shared<async::Guarded<TokenCountCache>>(executor, cli.token_count_cache_entries)),
      prompt_render_cache_(std::make_shared<async::Guarded<PromptRenderCache>>(
          executor, std::max(cli.token_count_cache_entries, kMinPromptRenderCacheEntries))),
      mlx_workers_(std::make_shared<backends::MlxWorkerPool>(cli.mlx_resident_worker_count, cli.mlx_resident_worker)),
      llama_servers_(backends::LlamaServerPool::empty(
          executor, std::make_shared<const backends::LlamaServerConfig>(backends::LlamaServerConfig::from_cli(cli)),
          cli.llama_resident_server)),
      llama_server_cache_prompt_(cli.llama_server_cache_prompt),
      llama_flash_attn_(cli.llama_flash_attn),
      llama_cache_type_k_(cli.llama_cache_type_k),
      llama_cache_type_v_(cli.llama_cache_type_v),
      llama_batch_size_(cli.llama_batch_size),
      llama_ubatch_size_(cli.llama_ubatch_size),
      llama_rpc_servers_(cli.llama_rpc_servers),
      llama_tensor_split_(cli.llama_tensor_split),
      llama_prompt_cache_dir_(trimmed_unless_blank(cli.llama_prompt_cache_dir)),
      llama_prompt_cache_all_(cli.llama_prompt_cache_all),
      managed_state_(std::make_shared<async::Guarded<model_cache::ManagedRuntimeState>>(
          executor, managed_runtime_state(cli, std::move(inputs.managed_inventory)))),
      adaptive_context_(cli.adaptive_context),
      context_size_(cli.context_size),
      min_context_size_(cli.min_context_size),
      threads_(cli.threads),
      gpu_layers_(cli.gpu_layers),
      inference_timeout_secs_(cli.inference_timeout_secs),
      max_completion_output_bytes_(std::max<std::size_t>(cli.max_completion_output_bytes, 1)),
      progress_update_min_interval_(async::saturating_milliseconds(cli.progress_update_min_interval_ms)),
      rust_audit_work_root_(cli.default_rust_audit_work_root_path()),
      openclaw_host_(std::move(inputs.openclaw_host)),
      telemetry_sampler_(std::make_shared<telemetry::HostTelemetrySampler>()),
      environment_(env),
      mlx_runtime_probe_(std::make_shared<config::RefreshedValue<std::string, bool>>(kToolProbeLifetime)),
      llama_tools_probe_(std::make_shared<config::RefreshedValue<std::string, bool>>(kToolProbeLifetime)),
      llama_tools_kept_(kept_llama_tools_probe(llama_tools_probe_, llama_cli_path_, llama_tokenize_path_)),
      mlx_runtime_kept_(kept_mlx_runtime_probe(mlx_runtime_probe_, mlx_python_path_)),
      source_cache_states_(kept_source_cache_states(model_sources_)) {}

// Nothing in construction calls this; the owner of the runtime has to. It uses the environment and
// work root captured when the runtime was built.
void LlamaCliRuntime::remove_leftover_rust_audit_sandboxes() const {
  rust_audit::RustAuditSandbox::remove_leftover_sandboxes(environment_, rust_audit_work_root_);
}

// Looks at the configured sources only, not at the managed inventory. The concurrent job limit
// depends on it: without an MLX source the worker pool does not lower that limit.
bool LlamaCliRuntime::has_mlx_source() const {
  return model_cache::has_source_of_kind(model_sources_, model_cache::ModelRuntimeKind::Mlx);
}

}  // namespace zarn::runtime
