#include <gtest/gtest.h>

#include "src/backends/llama/llama_embedding.hpp"
#include "tests/support/error_text.hpp"

namespace zarn::backends {
namespace {

TEST(EmbeddingOutput, TheFirstRowsNumbersAsFloats) {
  EXPECT_EQ(parse_embedding_output("{\"data\":[{\"embedding\":[1,-2,0.25]},{\"embedding\":[7]}]}"),
            (std::vector<float>{1, -2, 0.25}));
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
    EXPECT_EQ(error.substr(0, std::string_view(f.error).size()), f.error) << f.output;
  }
}

TEST(EmbeddingSeparator, NeverOccursInTheInput) {
  EXPECT_EQ(embedding_separator_for("a\nb"), "<#zarn-embd-sep#>");
  const std::string tricky = "x<#zarn-embd-sep#>y<#zarn-embd-sep-1#>";
  EXPECT_EQ(tricky.find(embedding_separator_for(tricky)), std::string::npos);
}

}  // namespace
}  // namespace zarn::backends
