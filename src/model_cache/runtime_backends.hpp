#pragma once
// The start-up check that the inference runtimes the node's models need can run on this host.

#include <functional>

#include "src/config/cli.hpp"
#include "src/config/environment.hpp"
#include "src/model_cache/model_source.hpp"
#include "src/model_cache/runtime_binaries.hpp"

namespace zarn::model_cache {

// Whether the MLX helper runs with the configured Python interpreter; blocking. The MLX
// backend, above this layer, knows how to ask.
using MlxRuntimeProbe = std::function<bool()>;

// With GGUF model sources, ensure_llama_runtime_binaries; then, with MLX sources and no MLX
// runtime, "required MLX runtime is missing. ...". With no model source (the control plane
// manages the models): succeeds when both llama.cpp tools run or else the MLX runtime does;
// else tries the automatic set-up when it is allowed; else fails with "no supported inference
// runtime is available. Install llama.cpp or mlx-lm, then restart the agent.". Blocking.
void ensure_required_runtime_backends(const config::Cli& cli, const ModelSourceTable& sources,
                                      const MlxRuntimeProbe& mlx_runtime_available,
                                      const config::Environment& env = config::Environment::process(),
                                      const LlamaSetupLimits& limits = {});

}  // namespace zarn::model_cache
