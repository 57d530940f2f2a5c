#include <gtest/gtest.h>

#include "core/crypto/digest.hpp"
#include "src/runtime/llama_cli_runtime.hpp"
#include "src/runtime/token_counting.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/llama_stand_in.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"

#include <cstdlib>

namespace zarn::runtime {
namespace {

using model_cache::HuggingFaceModel;
using model_cache::LocalModel;
using model_cache::ModelRuntimeKind;
using test_support::run_async;

const ModelSource kLocalGguf{ModelRuntimeKind::Gguf, LocalModel{"/models/coder.gguf"}};
const ModelSource kHubMlx{ModelRuntimeKind::Mlx, HuggingFaceModel{"org/coder-mlx"}};

TEST(TokenCountEstimate, OneTokenPerFourBytesAndNoneForBlankText) {
  // The estimate divides bytes, not characters, by four and rounds up: 10 bytes give 3, and two
  // accented letters with an x are 5 bytes and give 2. The ideographic space U+3000 counts as
  // blank too, so that text gives 0 despite its bytes.
  const struct {
    std::string_view text;
    std::uint32_t tokens;
  } cases[] = {{"", 0}, {"   ", 0}, {"\n\t\u3000", 0}, {"12345678", 2}, {"1234567890", 3}, {" a ", 1}, {"\u00e9\u00e9x", 2}};
  for (const auto& c : cases) EXPECT_EQ(estimate_token_count(c.text), c.tokens) << c.text;
}

TEST(TokenCountKey, NamesTheSourceTheDigestAndTheLength) {
  // The key holds a digest and the byte length in place of the text, so long prompts do not make
  // long keys. The source in front keeps two models' counts of the same text apart.
  EXPECT_EQ(token_count_cache_key(kLocalGguf, "hello"),
            "gguf:local:/models/coder.gguf:" + crypto::sha256_hex("hello") + ":5");
  EXPECT_NE(token_count_cache_key(kLocalGguf, "hello"), token_count_cache_key(kHubMlx, "hello"));
}

class TokenCountingTest : public ::testing::Test {
 protected:
  LlamaCliRuntime runtime_with(const test_support::LlamaStandIn& tokenizer, std::string llama_cli_path = "llama-cli") {
    return LlamaCliRuntime(config::Cli{.llama_cli_path = std::move(llama_cli_path),
                                       .llama_tokenize_path = tokenizer.program(),
                                       .token_count_cache_entries = 16,
                                       .context_size = 4096,
                                       .inference_timeout_secs = 30},
                           test_support::test_runtime().executor(), {});
  }
};

TEST_F(TokenCountingTest, ACountIsCachedSoTheSameTextIsNotCountedTwice) {
  test_support::LlamaStandIn tokenizer("llama-tokenize", "count");
  const LlamaCliRuntime runtime = runtime_with(tokenizer);
  test_support::LogCapture log;
  // The estimate for these 9 bytes would be 3, so a 5 can only have come from the tokenizer.
  EXPECT_EQ(run_async(runtime.count_tokens_with_source_or_estimate(kLocalGguf, "a b c d e", "prompt", "r-1")), 5u);
  EXPECT_EQ(tokenizer.argv().at(1), "/models/coder.gguf");
  // With the record gone, argv() stays empty unless the second count starts the tool again.
  std::filesystem::remove(tokenizer.dir() / "argv");
  EXPECT_EQ(run_async(runtime.count_tokens_with_source_or_estimate(kLocalGguf, "a b c d e", "prompt", "r-1")), 5u);
  EXPECT_TRUE(tokenizer.argv().empty());
  EXPECT_EQ(log.text(), "");
  // The MLX helper's count of the same text is another entry; with no interpreter it is estimated.
  EXPECT_EQ(run_async(runtime.count_tokens_with_source_or_estimate(kHubMlx, "a b c d e", "prompt", "r-1")), 3u);
}

TEST_F(TokenCountingTest, AFailedCountIsEstimatedWithAWarningAndTriedAgainNextTime) {
  // 4294967296 is one more than an unsigned 32-bit number can hold, so it must be refused and not
  // wrap round to 0. The raw strings hold a backslash and an n as two characters, which is how the
  // log writes a line break inside a quoted value.
  const struct {
    const char* mode;
    const char* error;
  } cases[] = {
      {"negative", R"(tokenizer count was not a valid integer\n\nCaused by:\n    '-1' is not an unsigned 32-bit number)"},
      {"too-large",
       R"(tokenizer count was not a valid integer\n\nCaused by:\n    '4294967296' is not an unsigned 32-bit number)"},
      {"no-count", "tokenizer output did not include a total token count"},
      {"fail", "{tool} exited with status Some(3): cannot load model"},
  };
  for (const auto& c : cases) {
    test_support::LlamaStandIn tokenizer("llama-tokenize", c.mode);
    const LlamaCliRuntime runtime = runtime_with(tokenizer);
    std::string error = c.error;
    if (const auto at = error.find("{tool}"); at != std::string::npos) error.replace(at, 6, tokenizer.program());
    // Each attempt captures its own log. The same warning on the second one shows that the
    // estimate was not cached, so a tokenizer that recovers is used again.
    for (int attempt = 0; attempt < 2; ++attempt) {
      test_support::LogCapture log;
      EXPECT_EQ(run_async(runtime.count_tokens_with_source_or_estimate(kLocalGguf, "1234567890", "completion", "r-2")),
                3u);
      EXPECT_EQ(log.text(), "warning token counting failed; using heuristic estimate to keep inference serving error=\"" +
                                error + "\" request_id=r-2 phase=completion model_source=gguf:local:/models/coder.gguf "
                                        "estimated_tokens=3\n")
          << c.mode;
    }
    // A stored estimate would outlive the failure and be served as if it were a real count.
    EXPECT_EQ(runtime.token_count_cache()->try_lock().value()->size(), 0u);
  }
}

TEST_F(TokenCountingTest, AHubModelIsDownloadedOnceIntoTheHubCacheAndThenCounted) {
  test_support::TempDir hub;
  test_support::ScopedEnv hub_cache("HUGGINGFACE_HUB_CACHE", hub.path().string());
  test_support::LlamaStandIn tokenizer("llama-tokenize", "count");
  test_support::LlamaStandIn cli("llama-cli", "download");
  const LlamaCliRuntime runtime = runtime_with(tokenizer, cli.program());
  const ModelSource source{ModelRuntimeKind::Gguf, HuggingFaceModel{"org/m-GGUF:Q4_K_M"}};

  EXPECT_EQ(run_async(runtime.count_tokens_with_source(source, "one two")), 2u);
  // The warmup has llama-cli generate a single token from a fixed prompt; what it is run for is
  // the download that comes with loading the model.
  EXPECT_EQ(cli.argv(), (std::vector<std::string>{"--hf-repo", "org/m-GGUF:Q4_K_M", "--prompt", "hello", "--n-predict", "1",
                                                  "--log-disable", "--no-escape", "--no-display-prompt",
                                                  "--no-show-timings", "--simple-io", "--single-turn", "--ctx-size",
                                                  "4096"}));
  EXPECT_EQ(tokenizer.argv().at(1), (hub / "models--org--m-GGUF/snapshots/abc123/model-Q4_K_M.gguf").string());

  std::filesystem::remove(cli.dir() / "argv");
  // The text differs from the first one, so the count cache cannot answer. The tokenizer has to
  // run, and the model file has to be found in the hub cache without a second download.
  EXPECT_EQ(run_async(runtime.count_tokens_with_source(source, "one two three")), 3u);
  EXPECT_TRUE(cli.argv().empty());
}

TEST_F(TokenCountingTest, AWarmupThatLeavesNoModelOrFailsSaysSo) {
  test_support::TempDir hub;
  test_support::ScopedEnv hub_cache("HUGGINGFACE_HUB_CACHE", hub.path().string());
  test_support::LlamaStandIn tokenizer("llama-tokenize", "count");
  const ModelSource source{ModelRuntimeKind::Gguf, HuggingFaceModel{"org/m"}};

  test_support::LlamaStandIn nothing("llama-cli", "download-nothing");
  EXPECT_EQ(test_support::error_text([&] { run_async(runtime_with(tokenizer, nothing.program()).count_tokens_with_source(source, "x")); }),
            "model 'org/m' was not found in the Hugging Face cache after warmup");
  // This one fails without printing anything, so the message has to say that there was no output
  // instead of ending after the exit status.
  test_support::LlamaStandIn silent("llama-cli", "silent-fail");
  EXPECT_EQ(test_support::error_text([&] { run_async(runtime_with(tokenizer, silent.program()).count_tokens_with_source(source, "x")); }),
            "llama-cli warmup exited with status Some(1): no stdout or stderr");
}

TEST(MlxTokenCounting, TheHelperCountsAfterFetchingAHubRepositoryNotCachedYet) {
  const test_support::TempDir dir;
  const test_support::ScopedEnv hub_cache("HUGGINGFACE_HUB_CACHE", (dir / "hub").string());
  const std::string log = (dir / "calls.jsonl").string();
  const test_support::ScopedEnv log_env("STANDIN_MLX_LOG", log);
  // A python3 first on the search path that is no interpreter (a wrapper script may be slow): the
  // stand-in runs Debian's own.
  test_support::write_file(dir / "bin" / "python3", "#!/bin/sh\nexit 97\n");
  std::filesystem::permissions(dir / "bin" / "python3", std::filesystem::perms::owner_all);
  // getenv returns null for an unset variable, and a std::string must not be built from null,
  // hence the check below.
  const char* path = std::getenv("PATH");
  const test_support::ScopedEnv search_path("PATH", (dir / "bin").string() + ":" + (path != nullptr ? path : ""));
  const LlamaCliRuntime runtime(config::Cli{.mlx_python_path = ZARN_FIXTURES_DIR "/mlx_python/python3-standin",
                                            .token_count_cache_entries = 16,
                                            .inference_timeout_secs = 30},
                                test_support::test_runtime().executor(), {});
  const ModelSource local{ModelRuntimeKind::Mlx, LocalModel{"/models/coder-mlx"}};
  const ModelSource cached{ModelRuntimeKind::Mlx, HuggingFaceModel{"org/cached"}};
  // A snapshot directory, even an empty one, is enough for the repository to count as cached, so
  // no load is expected for it.
  std::filesystem::create_directories(dir / "hub/models--org--cached/snapshots/rev1");

  EXPECT_EQ(run_async(runtime.count_tokens_with_source(local, "a b c d e")), 5u);
  EXPECT_EQ(run_async(runtime.count_tokens_with_source(cached, "a b")), 2u);
  EXPECT_EQ(run_async(runtime.count_tokens_with_source(kHubMlx, "a b c")), 3u);
  // Three counts make four calls. Only org/coder-mlx is loaded first, being neither local nor
  // cached, and its load has to come before its tokenizer call.
  EXPECT_EQ(test_support::read_file(log),
            "{\"call\": \"tokenizer\", \"model\": \"/models/coder-mlx\", \"trust_remote_code\": false}\n"
            "{\"call\": \"tokenizer\", \"model\": \"org/cached\", \"trust_remote_code\": false}\n"
            "{\"call\": \"load\", \"model\": \"org/coder-mlx\", \"tokenizer_config\": {\"trust_remote_code\": false}}\n"
            "{\"call\": \"tokenizer\", \"model\": \"org/coder-mlx\", \"trust_remote_code\": false}\n");

  // The text "x" is new, so the count cache cannot hide the failure, and the error shows that the
  // repository is warmed again before this count.
  const test_support::ScopedEnv load("STANDIN_MLX_LOAD", "fail");
  const std::string error = test_support::error_text([&] { run_async(runtime.count_tokens_with_source(kHubMlx, "x")); });
  EXPECT_TRUE(error.starts_with("failed to warm MLX Hugging Face model cache for org/coder-mlx: MLX helper exited with "
                                "status Some(1): Traceback"))
      << error;
}

TEST(TokenCountLimits, TheTokenizerGetsAtMost15SecondsAndAWarmupAtLeastHalfAnHour) {
  // A timeout of 0 still leaves the tokenizer one second, and 20 is cut to 15. The warmup takes
  // the configured timeout only where that exceeds 1800 seconds, as 3600 does.
  const struct {
    std::uint64_t inference_timeout_secs, tokenizer_secs, warmup_secs;
  } cases[] = {{0, 1, 1800}, {20, 15, 1800}, {3600, 15, 3600}};
  for (const auto& c : cases) {
    EXPECT_EQ(token_count_time_limit(c.inference_timeout_secs).count(), c.tokenizer_secs);
    EXPECT_EQ(hugging_face_warmup_time_limit_secs(c.inference_timeout_secs), c.warmup_secs);
  }
}

}  // namespace
}  // namespace zarn::runtime
