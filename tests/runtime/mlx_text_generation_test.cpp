#include <gtest/gtest.h>

#include "src/runtime/llama_cli_runtime.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::runtime {
namespace {

using test_support::run_async;
using test_support::ScopedEnv;

const ModelSource kMlxHubSource{model_cache::ModelRuntimeKind::Mlx, model_cache::HuggingFaceModel{"org/chat-mlx"}};

LlamaCliRuntime mlx_runtime(std::string python, bool resident) {
  return LlamaCliRuntime(config::Cli{.max_completion_output_bytes = 4096,
                                     .mlx_python_path = std::move(python),
                                     .mlx_resident_worker = resident,
                                     .mlx_resident_worker_count = 2,
                                     .inference_timeout_secs = 30},
                         test_support::test_runtime().executor(), {});
}

std::string mlx_answer(const LlamaCliRuntime& runtime) {
  models::NodeJob job;
  job.parameters.max_tokens = 16;
  job.prompt_cache_key = "conversation-1";
  auto [progress, updates] = execution::progress_channel();
  auto [stop_sender, stop] = execution::JobStopChannel::channel(execution::JobStopSignal::Continue);
  const auto outcome = run_async(
      runtime.run_mlx_text_generation(job, "Say hi", kMlxHubSource, nullptr, 0.0f, std::move(progress), std::move(stop)));
  return std::get<backends::TextGenerationOutcome::Completed>(outcome.value).output;
}

TEST(MlxTextGeneration, AFailedResidentRequestDropsTheModelsHelpersAndTheNextJobStartsAFreshOne) {
  const LlamaCliRuntime runtime = mlx_runtime(ZARN_FIXTURES_DIR "/mlx_python/python3-standin", true);
  {
    const ScopedEnv pieces("STANDIN_MLX_PIECES", R"(["Hi", " there"])");
    EXPECT_EQ(mlx_answer(runtime), "Hi there");
    EXPECT_EQ(mlx_answer(runtime), "Hi there");
  }
  EXPECT_EQ(runtime.mlx_workers()->worker_count(), 1u) << "one cache key, one helper";
  runtime.mlx_workers()->remove("org/chat-mlx");
  {
    const ScopedEnv pieces("STANDIN_MLX_PIECES", R"(["!fail"])");
    EXPECT_EQ(test_support::error_text([&] { mlx_answer(runtime); }),
              "resident MLX helper failed: scripted generation failure");
  }
  EXPECT_EQ(runtime.mlx_workers()->worker_count(), 0u);
  const ScopedEnv pieces("STANDIN_MLX_PIECES", R"(["again"])");
  EXPECT_EQ(mlx_answer(runtime), "again");
}

TEST(MlxTextGeneration, WithoutAResidentHelperTheRequestRunsOnItsOwnHelper) {
  const ScopedEnv pieces("STANDIN_MLX_PIECES", R"(["one run"])");
  {
    test_support::LogCapture log;
    EXPECT_EQ(mlx_answer(mlx_runtime(ZARN_FIXTURES_DIR "/mlx_python/python3-standin", false)), "one run");
    EXPECT_EQ(log.text(), "");
  }
  test_support::LogCapture log;
  EXPECT_TRUE(test_support::error_text([] { mlx_answer(mlx_runtime("/nonexistent/python3", true)); })
                  .starts_with("failed to start MLX helper via /nonexistent/python3: "));
  EXPECT_TRUE(log.text().starts_with("warning resident MLX helper unavailable; falling back to per-request helper "
                                     "model=org/chat-mlx error=\"failed to start resident MLX helper via "
                                     "/nonexistent/python3"))
      << log.text();
}

}  // namespace
}  // namespace zarn::runtime
