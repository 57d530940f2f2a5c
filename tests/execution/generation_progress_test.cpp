#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/crypto/digest.hpp"
#include "src/execution/generation_progress.hpp"

namespace zarn::execution {
namespace {

using namespace std::chrono_literals;
using models::ChatRole;
using models::NodeChatProgressDelta;

NodeChatProgressDelta content(std::string text, std::optional<ChatRole> role = std::nullopt) {
  return {.role = role, .content = std::move(text)};
}

// Builds updates for successive outputs of one generation.
struct Generation {
  const models::ChatExecutionRequest* chat = nullptr;
  std::vector<std::string> stops;
  StreamingProgressState state;

  GenerationProgressUpdate build(std::string_view output, bool final_update = false) {
    return build_generation_progress_update(output, chat, stops, final_update, state);
  }
};

TEST(GenerationProgress, AFreshGenerationStartsAtTheHashOfNothing) {
  Generation generation;
  EXPECT_EQ(generation.state.output_hash_chain, crypto::sha256_hex(""));
  const auto update = generation.build("");
  EXPECT_EQ(update, (GenerationProgressUpdate{.output_bytes = 0, .output_hash_chain = std::string(kEmptyOutputHashChain)}));
}

TEST(GenerationProgress, GrowthSendsTheNewPartARewriteTheWholeText) {
  const models::ChatExecutionRequest chat;
  Generation generation{.chat = &chat};
  const auto first = generation.build("Hel");
  EXPECT_EQ(first.chat_delta, content("Hel", ChatRole::Assistant));
  const auto second = generation.build("Hello");
  EXPECT_EQ(second.chat_delta, content("lo"));
  EXPECT_EQ(second.output_hash_chain, crypto::sha256_hex("Hello"));
  EXPECT_EQ(generation.build("Hello").chat_delta, std::nullopt);
  const auto rewrite = generation.build("Help");
  EXPECT_EQ(rewrite.chat_delta, content("Help"));
  EXPECT_EQ(rewrite.output_bytes, 4u);
  EXPECT_EQ(rewrite.output_hash_chain, crypto::sha256_hex("Help"));
  EXPECT_EQ(generation.build("Help me").output_hash_chain, crypto::sha256_hex("Help me"));
}

TEST(GenerationProgress, WhatMayStillBecomeAStopSequenceIsHeldBackUntilTheEnd) {
  const struct {
    std::vector<std::string> stops;
    std::string output;
    bool final_update;
    std::string visible;
  } cases[] = {
      {{"</answer>"}, "Done</an", false, "Done"},
      {{"</answer>"}, "Done</an", true, "Done</an"},
      {{"END"}, "xxEN", false, "xx"},
      {{"END"}, "xxEND yy", false, "xx"},
      {{"XY", "NDX"}, "aEND", false, "aE"},
      {{"\xC3\xA9t\xC3\xA9"}, "caf\xC3\xA9", false, "caf"},
      {{"ab"}, "a", false, ""},
  };
  for (const auto& c : cases) {
    Generation generation{.stops = c.stops};
    const auto update = generation.build(c.output, c.final_update);
    EXPECT_EQ(update.output_bytes, c.visible.size()) << c.output;
    EXPECT_EQ(update.output_hash_chain, crypto::sha256_hex(c.visible)) << c.output;
  }
}

TEST(GenerationProgress, HiddenReasoningIsNotVisibleOutput) {
  const models::ChatExecutionRequest chat;
  Generation generation{.chat = &chat};
  EXPECT_EQ(generation.build("a<think>plan").output_bytes, 1u);
  EXPECT_EQ(generation.build("a<think>plan</think> b").output_hash_chain, crypto::sha256_hex("a b"));
}

TEST(GenerationProgress, ToolCallsAreReportedOnceWholeAndUnfinishedSyntaxNever) {
  models::ChatExecutionRequest chat;
  chat.tools.push_back({.function = {.name = "read"}});
  Generation generation{.chat = &chat};
  const std::string call = R"({"tool_calls":[{"name":"read","arguments":{"path":"a"}}]})";
  // Once a tool-protocol key has been written, nothing of the object passes as content.
  for (std::size_t length = call.find(':'); length < call.size(); ++length) {
    const auto update = generation.build(std::string_view(call).substr(0, length));
    EXPECT_EQ(update.chat_delta, std::nullopt) << call.substr(0, length);
    EXPECT_EQ(update.output_bytes, length);
  }
  const auto whole = generation.build(call, true);
  ASSERT_TRUE(whole.chat_delta);
  EXPECT_EQ(whole.chat_delta->role, ChatRole::Assistant);
  EXPECT_EQ(whole.chat_delta->content, std::nullopt);
  ASSERT_EQ(whole.chat_delta->tool_calls.size(), 1u);
  EXPECT_EQ(whole.chat_delta->tool_calls[0].index, 0u);
  EXPECT_EQ(whole.chat_delta->tool_calls[0].name, "read");
  EXPECT_EQ(whole.chat_delta->tool_calls[0].arguments, R"({"path":"a"})");
  EXPECT_TRUE(whole.chat_delta->tool_calls[0].id->starts_with("call_"));
  EXPECT_EQ(generation.build(call + " ", true).chat_delta, std::nullopt);
}

TEST(GenerationProgress, ToolEnabledProseIsHeldWhileItMayTurnIntoACall) {
  models::ChatExecutionRequest chat;
  chat.tools.push_back({.function = {.name = "read"}});
  const struct {
    std::string output;
    std::optional<std::string> delta;
  } cases[] = {
      {R"({"content":"The answer is 4."})", "The answer is 4."},
      {"```python\nprint(1)", std::nullopt},
      {"Completed the requested action.", std::nullopt},
      {"Let me check.\n\n<read>", std::nullopt},
      {"Completed the requested action. ```sh", std::nullopt},
  };
  for (const auto& c : cases) {
    Generation generation{.chat = &chat};
    const auto update = generation.build(c.output);
    EXPECT_EQ(update.chat_delta ? update.chat_delta->content : std::nullopt, c.delta) << c.output;
  }
}

TEST(StreamingProgressGate, AtMostOneBuildPerMinimumInterval) {
  const auto start = std::chrono::steady_clock::time_point{} + 1h;
  std::optional<std::chrono::steady_clock::time_point> last;
  std::vector<int> passed;
  for (int at = 0; at <= 600; at += 100) {
    if (should_emit_streaming_progress(last, 250ms, start + std::chrono::milliseconds(at))) passed.push_back(at);
  }
  EXPECT_EQ(passed, (std::vector<int>{0, 300, 600}));
  EXPECT_FALSE(should_emit_streaming_progress(last, 250ms, start));  // a clock that went back: no time passed
  EXPECT_TRUE(should_emit_streaming_progress(last, 0ms, start));
  EXPECT_TRUE(should_emit_streaming_progress(last, 250ms, start + 250ms));
}

}  // namespace
}  // namespace zarn::execution
