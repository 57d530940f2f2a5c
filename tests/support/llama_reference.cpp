#include "tests/support/llama_reference.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/subprocess.hpp"

namespace zarn::test_support {

namespace {

std::string run_greedy_llama_completion(const std::filesystem::path& bin, const std::filesystem::path& model,
                                        const std::string& prompt, std::uint32_t max_tokens) {
  const auto result = run_program({(bin / "llama-completion").string(), "-m", model.string(), "-p", prompt, "-n",
                                   std::to_string(max_tokens), "--temp", "0", "-t", "2", "-c", "2048", "-no-cnv",
                                   "--no-display-prompt", "--simple-io", "--no-warmup"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::string text = result.out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

std::string greedy_llama_completion(const std::filesystem::path& bin, const std::filesystem::path& model,
                                    const std::string& prompt, std::uint32_t max_tokens) {
  // llama-completion writes its tokens through a logging thread that it does not always flush
  // before it exits: on a loaded machine a run now and then loses its last token. Greedy runs
  // otherwise agree, and a cut run is a prefix of a whole one, so when two runs differ the
  // longest of a few is the tool's answer.
  std::string text = run_greedy_llama_completion(bin, model, prompt, max_tokens);
  for (int run = 0; run < 4; ++run) {
    std::string again = run_greedy_llama_completion(bin, model, prompt, max_tokens);
    if (again == text && run == 0) break;
    if (again.size() > text.size()) text = std::move(again);
  }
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
