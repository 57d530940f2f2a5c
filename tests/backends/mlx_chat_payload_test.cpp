/*
 * Checks the JSON chat payload built for MLX from a chat request. System and developer text is
 * gathered into one leading system message behind a fixed preamble, and the other turns follow in
 * their order. A payload exists only when the model cannot call a tool, so callers must handle an
 * empty result.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/backends/mlx/mlx_chat_payload.hpp"
#include "src/prompt/chat_prompt.hpp"

namespace zarn::backends {
namespace {

using models::ChatRole;

constexpr std::string_view kPayloadPreamble =
    "/no_think\nReply directly with the final user-visible answer only. Do not include reasoning, analysis, scratch "
    "work, or <think> blocks.";

models::ChatMessage chat_turn(ChatRole role, std::string content) {
  return models::ChatMessage{.role = role, .content = std::move(content)};
}

models::ChatToolDefinition offered_tool(std::string name) {
  models::ChatToolDefinition tool;
  tool.function.name = std::move(name);
  return tool;
}

// Blankness is treated by role. A blank user, system or developer turn would add nothing, and the
// blank user and system turns here vanish. The empty assistant turn stays, and a blank tool result
// becomes a sentence saying there was no output. Tool results are sent as user turns.
TEST(MlxChatPayload, SystemTextFirstThenTheTurnsWithBlankOnesLeftOut) {
  models::ChatExecutionRequest request;
  request.messages = {chat_turn(ChatRole::System, "You help."),  chat_turn(ChatRole::User, "Hi \"there\""),
                      chat_turn(ChatRole::Developer, "  be brief  "), chat_turn(ChatRole::Assistant, ""),
                      chat_turn(ChatRole::User, " \n "),            chat_turn(ChatRole::Tool, "  "),
                      chat_turn(ChatRole::Tool, "42\n"),            chat_turn(ChatRole::System, "\t")};
  request.tools = {offered_tool("search")};
  // Tools are offered, but None forbids calling them, which is why a payload is still expected.
  request.tool_choice = models::ChatToolChoice{models::ChatToolChoiceMode::None};
  const auto payload = render_mlx_plain_chat_payload(request);
  ASSERT_TRUE(payload);
  // In nlohmann/json a braced list made up only of pairs that start with a string becomes an
  // object, and other lists become arrays. So the five messages form an array of objects.
  // Developer text joins the system message, trimmed, although it came after a user turn.
  const nlohmann::json expected = {
      {"messages",
       {{{"content", std::string(kPayloadPreamble) + "\n\nYou help.\n\nbe brief"}, {"role", "system"}},
        {{"content", "Hi \"there\""}, {"role", "user"}},
        {{"content", ""}, {"role", "assistant"}},
        {{"content", "Tool completed with no output."}, {"role", "user"}},
        {{"content", "Tool result:\n42\n"}, {"role", "user"}}}}};
  // Compact, with each message's keys in sorted order.
  EXPECT_EQ(*payload, expected.dump());
}

// With no system turn in the chat, the guidance follows the preamble after a single newline, not
// the blank line that precedes system text. The expected part comes from the same renderer the
// prompts use, so a change of its wording does not break this test.
TEST(MlxChatPayload, ResponseFormatGuidanceFollowsTheFixedText) {
  models::ChatExecutionRequest request;
  request.messages = {chat_turn(ChatRole::User, "list")};
  request.response_format = json::DynamicValue(nlohmann::json{{"type", "json_object"}});
  const auto payload = render_mlx_plain_chat_payload(request);
  ASSERT_TRUE(payload);
  EXPECT_EQ(nlohmann::json::parse(*payload)["messages"][0]["content"],
            std::string(kPayloadPreamble) + "\n" + *prompt::render_response_format_guidance(request));
}

// Without tools a payload is made for any of these choices, even "required". Once a tool is
// offered, only None gives one. A missing choice counts as permission to call, like Auto.
TEST(MlxChatPayload, ChatsThatMayCallToolsGetNone) {
  const struct {
    const char* name;
    std::optional<models::ChatToolChoice> choice;
    bool payload;
  } cases[] = {
      {"none", models::ChatToolChoice{models::ChatToolChoiceMode::None}, true},
      {"auto", models::ChatToolChoice{models::ChatToolChoiceMode::Auto}, false},
      {"required", models::ChatToolChoice{models::ChatToolChoiceMode::Required}, false},
      {"named", models::ChatToolChoice{models::ChatNamedToolChoice{.function = {.name = "search"}}}, false},
      {"absent", std::nullopt, false},
  };
  for (const auto& c : cases) {
    models::ChatExecutionRequest request;
    request.messages = {chat_turn(ChatRole::User, "find it")};
    request.tool_choice = c.choice;
    // This check must come before the tool is added, since the same request is used again for the
    // second half.
    EXPECT_TRUE(render_mlx_plain_chat_payload(request)) << c.name << " without tools";
    request.tools = {offered_tool("search")};
    EXPECT_EQ(render_mlx_plain_chat_payload(request).has_value(), c.payload) << c.name;
  }
}

}  // namespace
}  // namespace zarn::backends
