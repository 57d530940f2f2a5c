/*
 * Picks one of three outcomes from the kinds of source in the table: return, install llama.cpp, or
 * throw. The tool checks and the installation are left to the runtime_binaries functions, the MLX
 * check to the caller's probe.
 */
#include "src/model_cache/runtime_backends.hpp"

#include "core/error/error.hpp"

namespace zarn::model_cache {

void ensure_required_runtime_backends(const config::Cli& cli, const ModelSourceTable& sources,
                                      const MlxRuntimeProbe& mlx_runtime_available, const config::Environment& env,
                                      const LlamaSetupLimits& limits) {
  if (!sources.empty()) {
    // A table with both kinds needs both runtimes; if this throws, MLX is not probed.
    if (has_source_of_kind(sources, ModelRuntimeKind::Gguf)) ensure_llama_runtime_binaries(cli, env, limits);
    if (has_source_of_kind(sources, ModelRuntimeKind::Mlx) && !mlx_runtime_available()) {
      throw Error(
          "required MLX runtime is missing. Run ./scripts/setup-mlx-runtime.sh or point ZARN_MLX_PYTHON_PATH at a "
          "Python 3.12+ MLX environment, then restart the agent.");
    }
    return;
  }
  // Short-circuits: the blocking MLX probe runs only when a llama.cpp tool is missing.
  if (missing_llama_runtime_binaries(cli).empty() || mlx_runtime_available()) return;
  if (llama_auto_setup_enabled(env)) {
    ensure_llama_runtime_binaries(cli, env, limits);
    return;
  }
  throw Error("no supported inference runtime is available. Install llama.cpp or mlx-lm, then restart the agent.");
}

}  // namespace zarn::model_cache
