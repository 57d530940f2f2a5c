#include <gtest/gtest.h>

#include "src/backends/llama/llama_embedding.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/llama_stand_in.hpp"
#include "tests/support/run_async.hpp"

namespace zarn::backends {
namespace {

TEST(EmbeddingOutput, TheFirstRowsNumbersAsFloats) {
  EXPECT_EQ(parse_embedding_output("{\"data\":[{\"embedding\":[1,-2,0.25]},{\"embedding\":[7]}]}"),
            (std::vector<float>{1, -2, 0.25}));
  // Terminal colour codes and a code fence around the JSON are stripped before parsing. An empty
  // embedding array is a valid, empty answer and not a failure.
  EXPECT_EQ(parse_embedding_output("\x1b[32m```json\n{\"data\":[{\"embedding\":[]}],\"x\":1}\n```\x1b[0m"),
            std::vector<float>{});
  const struct {
    const char* output;
    const char* error;
  } failures[] = {
      {"loading model...", "embedding output was not valid JSON"},
      {"[1,2]", "embedding output did not contain a data array"},
      {"{\"data\":{}}", "embedding output did not contain a data array"},
      {"{\"data\":[]}", "embedding output did not contain any embedding rows"},
      {"{\"data\":[{\"embedding\":\"1,2\"}]}", "embedding output row did not contain an embedding array"},
      {"{\"data\":[3]}", "embedding output row did not contain an embedding array"},
      {"{\"data\":[{\"embedding\":[1,null]}]}", "embedding array contained a non-numeric value"},
  };
  for (const auto& f : failures) {
    const std::string error = test_support::error_text([&] { parse_embedding_output(f.output); });
    // Only the start is compared, since the message for invalid JSON goes on after a colon with
    // further detail.
    EXPECT_EQ(error.substr(0, std::string_view(f.error).size()), f.error) << f.output;
  }
}

TEST(EmbeddingSeparator, NeverOccursInTheInput) {
  EXPECT_EQ(embedding_separator_for("a\nb"), "<#zarn-embd-sep#>");
  // The input already holds the plain separator and the one numbered 1, so neither of them may be
  // returned.
  const std::string tricky = "x<#zarn-embd-sep#>y<#zarn-embd-sep-1#>";
  EXPECT_EQ(tricky.find(embedding_separator_for(tricky)), std::string::npos);
}

// The real tool can exit successfully before all of its answer is written (it prints through a
// logging thread it does not wait for); the next run of the same input gives the whole answer.
TEST(EmbeddingRun, AnAnswerCutShortIsAskedForAgainAFewTimesAtMost) {
  struct Case {
    const char* mode;
    const char* runs;
    bool answered;
  };
  // Three runs are the limit: cut:2 gets its whole answer on the third, while cut:3 would need a
  // fourth and so fails with the JSON error.
  for (const Case& c : {Case{"cut:0", "1\n", true}, Case{"cut:1", "2\n", true}, Case{"cut:2", "3\n", true},
                        Case{"cut:3", "3\n", false}}) {
    test_support::LlamaStandIn tool("llama-embedding", c.mode);
    const LlamaEmbeddingSettings settings{.program = tool.program(), .context_size = 512, .inference_timeout_secs = 60};
    const model_cache::ModelSource source{model_cache::ModelRuntimeKind::Gguf, model_cache::LocalModel{"/models/e.gguf"}};
    auto embed = [&] { return test_support::run_async(run_llama_embedding(settings, source, "x")); };
    if (c.answered) {
      EXPECT_EQ(embed(), (std::vector<float>{0.5, -0.25})) << c.mode;
    } else {
      const std::string error = test_support::error_text([&] { embed(); });
      EXPECT_TRUE(error.starts_with("embedding output was not valid JSON: ")) << c.mode << ": " << error;
    }
    // Checked for successes too, so that a whole answer is seen not to cause another run.
    EXPECT_EQ(tool.recorded("runs"), c.runs) << c.mode;
  }
}

}  // namespace
}  // namespace zarn::backends
