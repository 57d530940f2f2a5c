#include <gtest/gtest.h>

#include "src/paths/file_calls_off_thread.hpp"
#include "src/runtime/llama_cli_runtime.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/held_lane.hpp"
#include "tests/support/llama_stand_in.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::runtime {
namespace {

using model_cache::HuggingFaceModel;
using model_cache::LocalModel;
using model_cache::ModelRuntimeKind;
using test_support::LlamaStandIn;
using test_support::run_async;

class EmbeddingsTest : public ::testing::Test {
 protected:
  // Builds a runtime that knows three models: a local GGUF file, a hub GGUF and an MLX model. The
  // context size is set to 4096 whatever the caller passed, so the expected argument lists can
  // hold a fixed value. No test creates /models/e.gguf; it is only compared as an argument.
  LlamaCliRuntime runtime(const LlamaStandIn& tool, config::Cli cli = {}) const {
    cli.context_size = 4096;
    // A limit of zero becomes 30 seconds, so a stuck tool cannot stall the tests; the timeout
    // cases pass 1.
    if (cli.inference_timeout_secs == 0) cli.inference_timeout_secs = 30;
    RuntimeInputs inputs;
    inputs.model_sources = {{"local", {ModelRuntimeKind::Gguf, LocalModel{"/models/e.gguf"}}},
                            {"hub", {ModelRuntimeKind::Gguf, HuggingFaceModel{"org/e-GGUF:Q8_0"}}},
                            {"mlx", {ModelRuntimeKind::Mlx, HuggingFaceModel{"org/e-mlx"}}}};
    // The tool's path goes in through an environment value handed to the runtime, so the
    // environment of the test process is not changed.
    return LlamaCliRuntime(cli, test_support::test_runtime().executor(), std::move(inputs),
                           config::Environment::fixed({{"ZARN_LLAMA_EMBEDDING_PATH", tool.program()}}));
  }
  static models::NodeJob job(std::string model) {
    models::NodeJob job;
    job.model = std::move(model);
    return job;
  }
};

TEST_F(EmbeddingsTest, OneRunPerInputWithTheInputInAPrivateFileAndTheVectorCutToTheDimension) {
  LlamaStandIn tool("llama-embedding", "vector:12");
  const std::string input = "first line\nsecond line\n";
  // The temporary runtime lives to the end of the full expression, and so for as long as run_async
  // waits for the result.
  EXPECT_EQ(run_async(runtime(tool).embed_input(job("local"), input, 3)), (std::vector<float>{1.5, 2.5, 3.5}));
  std::vector<std::string> argv = tool.argv();
  // An ASSERT, because the next line reads index 10 and a shorter list would be read out of
  // bounds.
  ASSERT_EQ(argv.size(), 19u);
  const std::filesystem::path prompt_file = argv[10];
  EXPECT_EQ(prompt_file.parent_path().filename().string().substr(0, 12), "zarn-prompt-");
  // Removed on a thread of its own once the run lets go of it.
  EXPECT_TRUE(test_support::gone_within(prompt_file, std::chrono::seconds(5))) << "the prompt file outlived the run";
  // The prompt file lies in a directory created for the run, so its path cannot be written down in
  // advance. A fixed word takes its place before the whole list is compared.
  argv[10] = "PROMPT";
  EXPECT_EQ(argv, (std::vector<std::string>{"--embd-output-format", "json", "--embd-normalize", "2", "--pooling", "mean",
                                            "--log-verbosity", "1", "--no-escape", "--file", "PROMPT",
                                            "--embd-separator", "<#zarn-embd-sep#>", "--ctx-size", "4096",
                                            "--flash-attn", "off", "--model", "/models/e.gguf"}));
  // The tool drops one line feed at the end of its prompt file.
  EXPECT_EQ(tool.recorded("prompt"), input + "\n");
}

TEST_F(EmbeddingsTest, TuningArgumentsComeBeforeTheHubRepository) {
  LlamaStandIn tool("llama-embedding", "fenced");
  const LlamaCliRuntime hub = runtime(tool, {.llama_flash_attn = true,
                                             .llama_ubatch_size = 64,
                                             .llama_rpc_servers = " h:50052 ",
                                             .threads = 2,
                                             .gpu_layers = "all"});
  EXPECT_EQ(run_async(hub.embed_input(job("hub"), "x", 2)), (std::vector<float>{1, -2}));
  const std::vector<std::string> argv = tool.argv();
  // Indexes 0 to 12 hold the output and prompt options already checked above, so the tuning
  // options start at 13. One thread count feeds both --threads and --threads-batch, and the spaces
  // around the RPC server are trimmed.
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 13, argv.end()),
            (std::vector<std::string>{"--ctx-size", "4096", "--threads", "2", "--threads-batch", "2", "--gpu-layers",
                                      "all", "--rpc", "h:50052", "--flash-attn", "on", "--ubatch-size", "64",
                                      "--hf-repo", "org/e-GGUF:Q8_0"}));
}

TEST_F(EmbeddingsTest, FailuresEndTheRunWithTheirText) {
  // A vector longer than requested is cut, as 12 values to 3 above, but a shorter one is an error
  // and is not padded: 4 values cannot serve a request for 8.
  LlamaStandIn short_vector("llama-embedding", "vector:4");
  EXPECT_EQ(test_support::error_text([&] { run_async(runtime(short_vector).embed_input(job("local"), "x", 8)); }),
            "embedding vector for 'local' had dimension 4, smaller than requested 8");
  LlamaStandIn broken("llama-embedding", "fail-stdout");
  EXPECT_EQ(test_support::error_text([&] { run_async(runtime(broken).embed_input(job("local"), "x", 8)); }),
            broken.program() + " exited with status Some(1): model file is broken");
  LlamaStandIn odd("llama-embedding", "non-numeric");
  EXPECT_EQ(test_support::error_text([&] { run_async(runtime(odd).embed_input(job("local"), "x", 1)); }),
            "embedding array contained a non-numeric value");
  LlamaStandIn slow("llama-embedding", "slow");
  EXPECT_EQ(test_support::error_text(
                [&] { run_async(runtime(slow, {.inference_timeout_secs = 1}).embed_input(job("local"), "x", 1)); }),
            slow.program() + " timed out after 1s");
  {
    // The prompt file's folder does not answer (an earlier call there holds its lane): the time
    // limit covers the wait for it too.
    const test_support::HeldLane hung(paths::private_temp_lane());
    LlamaStandIn waiting("llama-embedding", "vector:8");
    const LlamaCliRuntime limited = runtime(waiting, {.inference_timeout_secs = 1});
    EXPECT_EQ(test_support::error_text([&] { run_async(limited.embed_input(job("local"), "x", 1)); }),
              waiting.program() + " timed out after 1s");
    // The lane must still be held when the run has returned; otherwise the run could simply have
    // waited for its release. The empty argument list below shows that the time ran out before the
    // tool was started, although the message still names it.
    EXPECT_FALSE(hung.ended()) << "the run waited for the folder";
    EXPECT_TRUE(waiting.argv().empty());
  }

  LlamaStandIn unused("llama-embedding", "vector:8");
  EXPECT_EQ(test_support::error_text([&] { run_async(runtime(unused).embed_input(job("mlx"), "x", 8)); }),
            "MLX embeddings are not implemented by zarn-agent");
  EXPECT_EQ(test_support::error_text([&] { run_async(runtime(unused).embed_input(job("nope"), "x", 8)); }),
            "model 'nope' is not configured or staged on this node");
  EXPECT_TRUE(unused.argv().empty());
}

}  // namespace
}  // namespace zarn::runtime
