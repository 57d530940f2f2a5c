#include "tests/support/llama_reference.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/subprocess.hpp"

namespace zarn::test_support {

std::string greedy_llama_completion(const std::filesystem::path& bin, const std::filesystem::path& model,
                                    const std::string& prompt, std::uint32_t max_tokens) {
  const auto result = run_program({(bin / "llama-completion").string(), "-m", model.string(), "-p", prompt, "-n",
                                   std::to_string(max_tokens), "--temp", "0", "-t", "2", "-c", "2048", "-no-cnv",
                                   "--no-display-prompt", "--simple-io", "--no-warmup"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::string text = result.out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::size_t llama_token_count(const std::filesystem::path& bin, const std::filesystem::path& model,
                              const std::string& text) {
  const auto result =
      run_program({(bin / "llama-tokenize").string(), "-m", model.string(), "-p", text, "--ids", "--log-disable"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return nlohmann::json::parse(result.out).size();
}

}  // namespace zarn::test_support
