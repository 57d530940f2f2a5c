#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "src/backends/llama/llama_tokenize.hpp"
#include "src/backends/llama/tool_output.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/llama_stand_in.hpp"
#include "tests/support/run_async.hpp"

namespace zarn::backends {
namespace {

using test_support::LlamaStandIn;
using test_support::run_async;

TEST(TokenCountOutput, TheFirstCountLineGivesTheCount) {
  // The first matching line wins, so the second case gives 7 and not 9. Leading spaces, a plus
  // sign and a carriage return are accepted. The largest accepted value is 4294967295, the top of
  // 32 bits. One more, a minus sign, a missing number or a second number on the line is an error,
  // not a clipped value.
  const struct {
    const char* output;
    std::optional<std::uint32_t> count;
  } cases[] = {
      {"[1, 2]\nTotal number of tokens: 42\n", 42},
      {"x\r\n  Total number of tokens:+7\r\nTotal number of tokens: 9", 7},
      {"Total number of tokens: 4294967295", 4294967295u},
      {"Total number of tokens: 4294967296", std::nullopt},
      {"Total number of tokens: -1", std::nullopt},
      {"Total number of tokens: +", std::nullopt},
      {"Total number of tokens:", std::nullopt},
      {"Total number of tokens: 1 2", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.count) {
      EXPECT_EQ(parse_token_count(c.output), *c.count) << c.output;
    } else {
      // The first 39 characters are exactly the fixed part of the message. Whatever follows is
      // left unchecked.
      EXPECT_EQ(test_support::error_text([&] { parse_token_count(c.output); }).substr(0, 39),
                "tokenizer count was not a valid integer")
          << c.output;
    }
  }
  // Output without the expected wording is a different error from a line whose number cannot be
  // read.
  EXPECT_EQ(test_support::error_text([] { parse_token_count("noise\nTotal tokens: 3\n"); }),
            "tokenizer output did not include a total token count");
}

TEST(WarmupFailureOutput, ErrorTextFirstAndCutOnACharacterBoundary) {
  // Both texts are trimmed before they are judged empty or joined. The labels appear only when
  // both streams have text, and two blank streams give a fixed sentence.
  EXPECT_EQ(llama_warmup_failure_output(" out \n", "\n err "), "stderr:\nerr\n\nstdout:\nout");
  EXPECT_EQ(llama_warmup_failure_output("", " err "), "err");
  EXPECT_EQ(llama_warmup_failure_output(" out", ""), "out");
  EXPECT_EQ(llama_warmup_failure_output(" \n", "\t"), "no stdout or stderr");
  // The accented letter takes two bytes in UTF-8, at offsets 11999 and 12000. A cut at 12000 bytes
  // would split it, so the whole letter is dropped and 11999 bytes remain.
  const std::string long_text = std::string(11999, 'x') + "\u00e9tail";
  EXPECT_EQ(llama_warmup_failure_output(long_text, ""), std::string(11999, 'x'));
}

TEST(LlamaTokenize, HandsTheTextOnStandardInputAndReadsTheCount) {
  LlamaStandIn tokenizer("llama-tokenize", "count");
  const std::string text = "one two\nthree \u00e9";
  EXPECT_EQ(run_async(count_tokens_with_model(tokenizer.program(), "/models/m.gguf", text, std::chrono::seconds(5))), 4u);
  // The text itself is not among the arguments, so its length is not bound by the limit on a
  // command line.
  EXPECT_EQ(tokenizer.argv(), (std::vector<std::string>{"--model", "/models/m.gguf", "--stdin", "--no-escape",
                                                        "--show-count", "--ids", "--log-disable"}));
}

TEST(LlamaTokenize, FailuresNameTheProgramAndWhatWentWrong) {
  LlamaStandIn failing("llama-tokenize", "fail");
  EXPECT_EQ(test_support::error_text(
                [&] { run_async(count_tokens_with_model(failing.program(), "m.gguf", "x", std::chrono::seconds(5))); }),
            failing.program() + " exited with status Some(3): cannot load model");

  // The 46 characters end with the first letter of the system's reason, so the test does not
  // depend on the rest of its wording.
  EXPECT_EQ(test_support::error_text([] {
              run_async(count_tokens_with_model("/nonexistent/llama-tokenize", "m.gguf", "x", std::chrono::seconds(5)));
            }).substr(0, 46),
            "failed to spawn /nonexistent/llama-tokenize: N");
}

// The time limit has to cover handing over the input as well as waiting for the count, since this
// program gets no further than the first of these.
TEST(LlamaTokenize, ATokenizerThatNeverReadsIsCutOffAtTheTimeLimit) {
  LlamaStandIn stuck("llama-tokenize", "never-reads");
  // Far more than a pipe holds: the write itself would block for ever.
  const std::string text(4 * 1024 * 1024, 'x');
  EXPECT_EQ(test_support::error_text(
                [&] { run_async(count_tokens_with_model(stuck.program(), "m.gguf", text, std::chrono::seconds(1))); }),
            stuck.program() + " timed out after 1s while counting tokens");
}

}  // namespace
}  // namespace zarn::backends
