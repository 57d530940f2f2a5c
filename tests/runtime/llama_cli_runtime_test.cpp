#include <gtest/gtest.h>

#include "src/runtime/llama_cli_runtime.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_async.hpp"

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

TEST(WorkerPressure, TheSampleSetsTheResidentMlxWorkerLimitAndTheCapFollows) {
  using models::PressureLevel;
  const ModelSourceTable with_mlx{{"qwen-mlx", {ModelRuntimeKind::Mlx}}};
  const struct {
    const char* name;
    std::uint16_t workers;
    PressureLevel memory, swap;
    std::uint64_t swap_used_mb;
    std::uint16_t limit;
  } cases[] = {
      {"critical memory", 4, PressureLevel::Critical, PressureLevel::Nominal, 0, 1},
      {"warning memory", 5, PressureLevel::Warning, PressureLevel::Nominal, 0, 3},
      {"critical swap below 8 GiB used", 5, PressureLevel::Nominal, PressureLevel::Critical, 8191, 5},
      {"critical swap from 8 GiB used", 5, PressureLevel::Nominal, PressureLevel::Critical, 8192, 3},
      {"unknown pressure", 4, PressureLevel::Unknown, PressureLevel::Unknown, 0, 4},
      {"a single worker is left alone", 1, PressureLevel::Critical, PressureLevel::Nominal, 0, 1},
  };
  for (const auto& c : cases) {
    config::Cli cli;
    cli.max_concurrent_jobs = 8;
    cli.mlx_resident_worker = true;
    cli.mlx_resident_worker_count = c.workers;
    const LlamaCliRuntime runtime(cli, with_mlx, nullptr);
    const models::NodeHostTelemetry sample{.memory_pressure = c.memory, .swap_pressure = c.swap, .swap_used_mb = c.swap_used_mb};
    test_support::run_async(runtime.reconcile_mlx_worker_pressure(sample, 0));
    EXPECT_EQ(runtime.mlx_workers()->effective_worker_limit(), c.limit) << c.name;
    EXPECT_EQ(runtime.effective_max_concurrent_jobs(cli), c.limit) << c.name;
  }
}

TEST(WorkerPressure, LoweringWarnsAndRestoringInforms) {
  config::Cli cli;
  cli.mlx_resident_worker = true;
  cli.mlx_resident_worker_count = 4;
  const LlamaCliRuntime runtime(cli, {{"qwen-mlx", {ModelRuntimeKind::Mlx}}}, nullptr);
  test_support::LogCapture log;
  const auto apply = [&](models::PressureLevel memory) {
    test_support::run_async(runtime.reconcile_mlx_worker_pressure({.memory_pressure = memory}, 1));
  };
  apply(models::PressureLevel::Critical);
  apply(models::PressureLevel::Critical);
  apply(models::PressureLevel::Nominal);
  EXPECT_EQ(log.text(),
            "warning reduced effective resident MLX workers under host pressure configured_worker_count=4 "
            "previous_worker_count=4 target_worker_count=1 memory_pressure=Critical swap_pressure=Unknown\n"
            "info restored effective resident MLX worker capacity configured_worker_count=4 previous_worker_count=1 "
            "target_worker_count=4 memory_pressure=Nominal swap_pressure=Unknown\n");
}

TEST(Capabilities, ModelsInByteOrderWithEmbeddingsOnlyForGguf) {
  config::Cli cli;
  const ModelSourceTable sources{
      {"qwen-mlx", {ModelRuntimeKind::Mlx}}, {"Gemma", {ModelRuntimeKind::Gguf}}, {"gemma", {ModelRuntimeKind::Gguf}}};
  const LlamaCliRuntime runtime(cli, sources, nullptr);
  const std::vector<models::NodeModelExecutionCapabilities> expected{
      {"Gemma", true, true, true}, {"gemma", true, true, true}, {"qwen-mlx", true, false, true}};
  EXPECT_EQ(runtime.model_execution_capabilities(), expected);
  EXPECT_EQ(runtime.openclaw_capabilities(), std::nullopt);
}

TEST(Capabilities, OpenClawHostIsCopiedAlsoWhenItsPreflightFailed) {
  const auto failed = std::make_shared<openclaw::OpenClawRuntimeSupervisor>(
      openclaw::OpenClawRuntimeConfig{.runtime_root = "/var/lib/zarn-agent/openclaw", .image = "", .cpus = "2",
                                      .memory_mb = 4096, .pids_limit = 512, .max_runtimes = 16,
                                      .network_profile = models::OpenClawNetworkProfile::DenyByDefault},
      false, "podman is not installed");
  const LlamaCliRuntime runtime(config::Cli{}, {}, failed);
  const models::OpenClawRuntimeNodeCapabilities expected{
      .enabled = true,
      .backend = models::OpenClawRuntimeBackend::PodmanRootless,
      .network_profile = models::OpenClawNetworkProfile::DenyByDefault,
      .runtime_root = "/var/lib/zarn-agent/openclaw",
      .image_digest = std::nullopt,
      .max_runtimes = 16,
      .memory_mb = 4096,
      .cpus = "2",
      .pids_limit = 512,
      .healthy = false,
      .last_error = "podman is not installed",
  };
  EXPECT_EQ(runtime.openclaw_capabilities(), expected);
}

TEST(RuntimeFromConfig, ServesControlPlaneManagedModelsOnly) {
  config::Cli cli;
  const auto runtime = LlamaCliRuntime::from_config(cli);
  EXPECT_TRUE(runtime.supported_models().empty());
  EXPECT_EQ(runtime.openclaw_host(), nullptr);
  cli.model_sources = "hf:ggml-org/gemma-3-1b-it-GGUF:Q4_K_M";
  EXPECT_TRUE(test_support::error_text([&] { LlamaCliRuntime::from_config(cli); })
                  .starts_with("local model sources (--model-sources) are not supported by this build yet"));
}

TEST(ModelActions, QueuedUpdatesLeaveOnceAndUnmanagedNodesDropActions) {
  config::Cli cli;
  cli.model_sources = "configured";
  const LlamaCliRuntime unmanaged(cli, {{"gemma", {ModelRuntimeKind::Gguf}}}, nullptr);
  test_support::LogCapture log;
  test_support::run_async(unmanaged.reconcile_model_actions({models::NodeModelAction{.action_id = Uuid::random_v4()}}));
  EXPECT_EQ(log.text(), "");

  unmanaged.managed_state()->queue_update({.action_id = Uuid::random_v4()});
  EXPECT_EQ(test_support::run_async(unmanaged.take_model_action_updates()).size(), 1u);
  EXPECT_TRUE(test_support::run_async(unmanaged.take_model_action_updates()).empty());
}

}  // namespace
}  // namespace zarn::runtime
