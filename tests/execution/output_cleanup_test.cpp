/*
 * Checks how text captured from llama-cli is reduced to the model's answer, cut at stop sequences,
 * and given a finish reason. Most tests are tables of input and expected output, and a failing row
 * is named by its own input. One set of answers that resemble the tool's decorations goes through
 * both extraction and cleaning, so a looser match in either that eats part of an answer fails
 * here. The tests share only constants and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/execution/output_cleanup.hpp"

namespace zarn::execution {
namespace {

using models::InferenceFinishReason;

// A closing notice is taken off once, at the very end: of the two in the longest row, the first
// stays as part of the answer. A final ">" with no text after it also stays.
TEST(ExtractGeneration, TheToolsDecorationsGoAndTheAnswerStays) {
  const struct {
    std::string captured;
    std::string prompt;
    std::string generated;
  } cases[] = {
      {"Exiting...", "", ""},
      {"Say hi\n> hello there\nExiting...", "Say hi", "hello there"},
      {"> [user]\nhi\n\nHello", "[user]\nhi\n\n[assistant]", "Hello"},
      {"Hello\n>", "", "Hello\n>"},
      {"Hello", "", "Hello"},
      {"[assistant] Hi", "", "Hi"},
      {"[assistant]", "", ""},
      {"\x1b[32mprompt text\x1b[0m\n> Answer\n\nmore\nExiting...\nExiting...", "prompt text", "Answer\n\nmore\nExiting..."},
      {"Question?\n> Question?\n\nReply", "Question?\nsecond line", "Reply"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_generation(c.captured, c.prompt), c.generated) << c.captured;
}

// What llama-cli prints for one turn: its banner, the prompt's echo (the first 500 bytes of a
// longer prompt, marked as cut), the answer, and its closing notice.
std::string printed_by_llama_cli(const std::string& prompt, const std::string& answer) {
  // The cut counts bytes, not characters. With 499 letters before a two-byte character, the echo
  // keeps only the first of its two bytes and is not valid UTF-8, yet it still has to be
  // recognised.
  const std::string echo = prompt.size() > 500 ? prompt.substr(0, 500) + " ... (truncated)" : prompt;
  // The banner itself contains "model" and "Once", which are also prompts in the table below.
  // Taking the first occurrence of the prompt as its echo would therefore leave banner text in the
  // answer.
  return "\n\nLoading model... \n\nbuild      : b1-80fb11a\nmodel      : /models/Once.gguf\n\n"
         "available commands:\n  /exit or Ctrl+C     stop or exit\n\n\n> " +
         echo + "\n" + answer + "\n\n\nExiting...\n";
}

// Answers that hold what the tool's decorations look like: quotes (">"), the closing notice,
// the prompt itself.
const struct {
  const char* prompt;
  const char* answer;
} kLookAlikeAnswers[] = {
    {"Quote Hamlet",
     "Here is the famous line:\n\n> To be, or not to be, that is the question.\n\nHamlet says it in Act 3."},
    {"How do I run it?",
     "Run the script; it prints Exiting... and then the shell prompt returns. After that, check the log file."},
    {"List the steps", "Steps:\n> step one\n> step two"},
    {"Quote", "> To be, or not to be."},
    {"Once", "Once there was a cat. She said: Once upon a time is how stories start."},
    {"model", "The model answered."},
};

TEST(ExtractGeneration, OnlyLlamaClisEchoAndClosingNoticeGoNeverTheirLookAlikesInTheAnswer) {
  for (const auto& c : kLookAlikeAnswers) {
    EXPECT_EQ(extract_generation(printed_by_llama_cli(c.prompt, c.answer), c.prompt), c.answer) << c.answer;
  }
  // A long prompt is echoed in part, here cut inside a two-byte character.
  const std::string long_prompt = std::string(499, 'p') + "\u00e9 and more";
  EXPECT_EQ(extract_generation(printed_by_llama_cli(long_prompt, "Done."), long_prompt), "Done.");
  // This prompt ends in a line feed, so an empty line stands between its echo and the answer.
  const std::string chat_prompt = "[user]\nhi\n\n[assistant]\n";
  EXPECT_EQ(extract_generation(printed_by_llama_cli(chat_prompt, "Hello"), chat_prompt), "Hello");
  // An echo whose printer dropped the prompt's last line feed, or printed no echo line at all.
  const std::string quoted = kLookAlikeAnswers[0].answer;
  EXPECT_EQ(extract_generation("\n> [user]\nhi\n\n[assistant]\n" + quoted + "\n\nExiting...", chat_prompt), quoted);
  // Here the only line starting with "> " belongs to the answer, so the prompt's own text has to
  // mark where the answer begins.
  EXPECT_EQ(extract_generation("[user]\nhi\n\n[assistant]\n" + quoted + "\n\nExiting...", chat_prompt), quoted);
}

// Cleaning is given no prompt to compare with, so it removes less than extraction: "[assistant]
// Hi" stays whole here, while extract_generation with an empty prompt returns "Hi".
TEST(CleanGeneratedText, OnlyWhatIsNotTheModelsAnswerGoes) {
  for (const auto& c : kLookAlikeAnswers) EXPECT_EQ(clean_generated_text(c.answer), c.answer);
  const struct {
    std::string generated;
    std::string cleaned;
  } cases[] = {
      {" \n\x1b[1mbold\x1b[0m answer\r\n", "bold answer"},
      {"[system]\nYou are a coding agent.\n\nNotes\n# Code style\n- be terse\n\nThe answer is 4.", "The answer is 4."},
      {"[assistant] Hi", "[assistant] Hi"},
      {"Hello\n>", "Hello\n>"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_generated_text(c.generated), c.cleaned) << c.generated;
}

// Position in the text decides, not order in the list: "A" at offset 2 wins over "B" at offset 5,
// leaving "xx". An empty stop is ignored, since it would otherwise match at offset 0 and erase the
// text.
TEST(StopSequences, CutBeforeTheEarliestOne) {
  const struct {
    std::string text;
    std::vector<std::string> stops;
    std::string cut;
    bool stopped;
  } cases[] = {
      {"xxAyyB", {"B", "A"}, "xx", true},
      {"abc", {"", "Q"}, "abc", false},
      {"Stop here", {"Stop"}, "", true},
      {"  keep  ", {}, "  keep  ", false},
  };
  for (const auto& c : cases) {
    const StopCut result = apply_stop_sequences(c.text, c.stops);
    EXPECT_EQ(result.text, c.cut) << c.text;
    EXPECT_EQ(result.stopped, c.stopped) << c.text;
  }
}

TEST(UserVisibleChatOutput, OnlyAChatHasItsReasoningAndEchoRemoved) {
  const std::string text = "<think>x</think>";
  std::string storage;
  // Comparing data pointers rather than text shows that the input comes back without a copy when
  // there is no chat request.
  EXPECT_EQ(sanitize_user_visible_chat_output(text, nullptr, storage).data(), text.data());
  const models::ChatExecutionRequest chat;
  EXPECT_EQ(sanitize_user_visible_chat_output(text, &chat, storage), "");
  EXPECT_EQ(sanitize_user_visible_chat_output("[system]\nrules\n\n <think>a</think>Hi ", &chat, storage), "Hi");
}

TEST(FinishReason, ToolCallsThenTheTokenBudgetByWords) {
  const models::InferenceParameters three{.max_tokens = 3};
  // Zero means no budget, so four words still end in Stop.
  const models::InferenceParameters unlimited{.max_tokens = 0};
  EXPECT_EQ(infer_generation_finish_reason(unlimited, nullptr, "one two three four"), InferenceFinishReason::Stop);
  EXPECT_EQ(infer_generation_finish_reason(three, nullptr, "one two  three"), InferenceFinishReason::Length);
  EXPECT_EQ(infer_generation_finish_reason(three, nullptr, "one\u00a0two"), InferenceFinishReason::Stop);
  EXPECT_EQ(infer_generation_finish_reason(three, nullptr, "one two"), InferenceFinishReason::Stop);

  models::ChatExecutionRequest chat;
  chat.tools.push_back({.function = {.name = "read"}});
  const std::string call = R"({"tool_calls":[{"name":"read","arguments":{}}]})";
  // The call has no whitespace and counts as one word, which uses up this budget. It still gives
  // ToolCalls, so calls are looked for first; "broken {" holds no call and falls through to
  // Length.
  const models::InferenceParameters one{.max_tokens = 1};
  EXPECT_EQ(infer_generation_finish_reason(one, &chat, call), InferenceFinishReason::ToolCalls);
  EXPECT_EQ(infer_generation_finish_reason(one, &chat, "broken {"), InferenceFinishReason::Length);
}

TEST(EmptyChatOutput, NeverAnAnswerWithoutTools) {
  EXPECT_FALSE(chat_empty_output_is_acceptable(models::ChatExecutionRequest{}));
}

}  // namespace
}  // namespace zarn::execution
