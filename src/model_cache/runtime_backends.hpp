#pragma once
// The start-up check that the inference runtimes the node's models need can run on this host.

#include "src/config/cli.hpp"
#include "src/config/environment.hpp"
#include "src/model_cache/model_source.hpp"

namespace zarn::model_cache {

// With GGUF model sources, ensure_llama_runtime_binaries. With MLX sources, fails with
// "required MLX runtime is missing. ..." (this build cannot run MLX models yet). With no model
// source (the control plane manages the models), succeeds when both llama.cpp tools run, else
// tries the automatic set-up when it is allowed, else fails with "no supported inference runtime
// is available. Install llama.cpp or mlx-lm, then restart the agent.". Blocking.
void ensure_required_runtime_backends(const config::Cli& cli, const ModelSourceTable& sources,
                                      const config::Environment& env = config::Environment::process());

}  // namespace zarn::model_cache
