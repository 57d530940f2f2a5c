#include <gtest/gtest.h>

#include "src/runtime/llama_cli_runtime.hpp"

namespace zarn::runtime {
namespace {

using model_cache::ModelRuntimeKind;

TEST(ConcurrencyCap, ConfiguredMaximumBoundByResidentMlxWorkers) {
  const ModelSourceTable gguf_only{{"gemma", {ModelRuntimeKind::Gguf}}};
  const ModelSourceTable with_mlx{{"gemma", {ModelRuntimeKind::Gguf}}, {"qwen-mlx", {ModelRuntimeKind::Mlx}}};
  const struct {
    const char* name;
    std::uint16_t max_jobs;
    bool resident;
    std::uint16_t workers;
    const ModelSourceTable& sources;
    std::uint16_t cap;
  } cases[] = {
      {"zero means one", 0, false, 0, gguf_only, 1},
      {"configured maximum", 4, true, 2, gguf_only, 4},
      {"resident workers bound MLX sources", 4, true, 2, with_mlx, 2},
      {"no bound without resident workers", 4, false, 2, with_mlx, 4},
      {"zero workers count as one", 4, true, 0, with_mlx, 1},
      {"bound only lowers", 2, true, 8, with_mlx, 2},
  };
  for (const auto& c : cases) {
    config::Cli cli;
    cli.max_concurrent_jobs = c.max_jobs;
    cli.mlx_resident_worker = c.resident;
    cli.mlx_resident_worker_count = c.workers;
    const LlamaCliRuntime runtime(cli, c.sources, nullptr);
    EXPECT_EQ(runtime.effective_max_concurrent_jobs(cli), c.cap) << c.name;
  }
}

}  // namespace
}  // namespace zarn::runtime
