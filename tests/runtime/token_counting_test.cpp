#include <gtest/gtest.h>

#include "core/crypto/digest.hpp"
#include "src/runtime/llama_cli_runtime.hpp"
#include "src/runtime/token_counting.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_async.hpp"

namespace zarn::runtime {
namespace {

using model_cache::HuggingFaceModel;
using model_cache::LocalModel;
using model_cache::ModelRuntimeKind;
using test_support::run_async;

const ModelSource kLocalGguf{ModelRuntimeKind::Gguf, LocalModel{"/models/coder.gguf"}};
const ModelSource kHubMlx{ModelRuntimeKind::Mlx, HuggingFaceModel{"org/coder-mlx"}};

TEST(TokenCountEstimate, OneTokenPerFourBytesAndNoneForBlankText) {
  const struct {
    std::string_view text;
    std::uint32_t tokens;
  } cases[] = {{"", 0}, {"   ", 0}, {"\n\t\u3000", 0}, {"12345678", 2}, {"1234567890", 3}, {" a ", 1}, {"\u00e9\u00e9x", 2}};
  for (const auto& c : cases) EXPECT_EQ(estimate_token_count(c.text), c.tokens) << c.text;
}

TEST(TokenCountKey, NamesTheSourceTheDigestAndTheLength) {
  EXPECT_EQ(token_count_cache_key(kLocalGguf, "hello"),
            "gguf:local:/models/coder.gguf:" + crypto::sha256_hex("hello") + ":5");
  EXPECT_NE(token_count_cache_key(kLocalGguf, "hello"), token_count_cache_key(kHubMlx, "hello"));
}

class TokenCountingTest : public ::testing::Test {
 protected:
  const LlamaCliRuntime runtime_{config::Cli{.token_count_cache_entries = 16}, test_support::test_runtime().executor(), {}};
};

TEST_F(TokenCountingTest, ACachedCountIsUsedAsItIs) {
  runtime_.token_count_cache()->try_lock().value()->insert(token_count_cache_key(kLocalGguf, "hello world"), 42);
  test_support::LogCapture log;
  EXPECT_EQ(run_async(runtime_.count_tokens_with_source_or_estimate(kLocalGguf, "hello world", "prompt", "r-1")), 42u);
  EXPECT_EQ(log.text(), "");
  // Another source's count of the same text is another entry.
  EXPECT_EQ(run_async(runtime_.count_tokens_with_source_or_estimate(kHubMlx, "hello world", "prompt", "r-1")), 3u);
}

TEST_F(TokenCountingTest, AnUncountableTextIsEstimatedWithAWarningAndNotCached) {
  test_support::LogCapture log;
  EXPECT_EQ(run_async(runtime_.count_tokens_with_source_or_estimate(kLocalGguf, "1234567890", "completion", "r-2")), 3u);
  EXPECT_EQ(log.text(),
            "warning token counting failed; using heuristic estimate to keep inference serving "
            "error=\"no tokenizer is available in this build for gguf:local:/models/coder.gguf\" request_id=r-2 "
            "phase=completion model_source=gguf:local:/models/coder.gguf estimated_tokens=3\n");
  EXPECT_EQ(runtime_.token_count_cache()->try_lock().value()->size(), 0u);
}

}  // namespace
}  // namespace zarn::runtime
