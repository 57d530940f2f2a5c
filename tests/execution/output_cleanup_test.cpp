#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/execution/output_cleanup.hpp"

namespace zarn::execution {
namespace {

using models::InferenceFinishReason;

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
  EXPECT_EQ(sanitize_user_visible_chat_output(text, nullptr, storage).data(), text.data());
  const models::ChatExecutionRequest chat;
  EXPECT_EQ(sanitize_user_visible_chat_output(text, &chat, storage), "");
  EXPECT_EQ(sanitize_user_visible_chat_output("[system]\nrules\n\n <think>a</think>Hi ", &chat, storage), "Hi");
}

TEST(FinishReason, ToolCallsThenTheTokenBudgetByWords) {
  const models::InferenceParameters three{.max_tokens = 3};
  const models::InferenceParameters unlimited{.max_tokens = 0};
  EXPECT_EQ(infer_generation_finish_reason(unlimited, nullptr, "one two three four"), InferenceFinishReason::Stop);
  EXPECT_EQ(infer_generation_finish_reason(three, nullptr, "one two  three"), InferenceFinishReason::Length);
  EXPECT_EQ(infer_generation_finish_reason(three, nullptr, "one\u00a0two"), InferenceFinishReason::Stop);
  EXPECT_EQ(infer_generation_finish_reason(three, nullptr, "one two"), InferenceFinishReason::Stop);

  models::ChatExecutionRequest chat;
  chat.tools.push_back({.function = {.name = "read"}});
  const std::string call = R"({"tool_calls":[{"name":"read","arguments":{}}]})";
  const models::InferenceParameters one{.max_tokens = 1};
  EXPECT_EQ(infer_generation_finish_reason(one, &chat, call), InferenceFinishReason::ToolCalls);
  EXPECT_EQ(infer_generation_finish_reason(one, &chat, "broken {"), InferenceFinishReason::Length);
}

TEST(EmptyChatOutput, NeverAnAnswerWithoutTools) {
  EXPECT_FALSE(chat_empty_output_is_acceptable(models::ChatExecutionRequest{}));
}

}  // namespace
}  // namespace zarn::execution
