/*
 * Checks how a chat request is turned into a workspace conversation: a system prompt goes in front
 * unless one already places the model there, the tools are replaced, and hints chosen from the
 * latest user message go at the end. A hint also turns the tool choice from "auto" into one named
 * tool. openclaw_chat_request returns an adapted copy, while apply_openclaw_chat_runtime_defaults
 * changes the request it is given. The tests compare message counts before they index, so
 * positions in the result carry meaning.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "src/openclaw/chat_defaults.hpp"
#include "src/openclaw/workspace_tools.hpp"

namespace zarn::openclaw {
namespace {

using models::ChatMessage;
using models::ChatRole;

// Only the opening is compared, so the rest of the prompt can be reworded without touching the
// tests.
constexpr std::string_view kWorkspaceOpening = "You are OpenClaw running inside the user's persistent Linux workspace";

ChatMessage message(ChatRole role, std::string content) { return {.role = role, .content = std::move(content)}; }

// The named tool choice, or "auto" / "none" / "required" for a mode.
std::string choice_text(const models::ChatExecutionRequest& chat) {
  // The brackets keep a missing choice apart from the mode whose wire name is "none".
  if (!chat.tool_choice) return "(none)";
  if (const auto* named = std::get_if<models::ChatNamedToolChoice>(&chat.tool_choice->value)) {
    return named->function.name;
  }
  return std::string(wire_name(std::get<models::ChatToolChoiceMode>(chat.tool_choice->value)));
}

TEST(OpenClawChatDefaults, MakeAWorkspaceConversationWithTheWorkspaceToolsOnly) {
  // Each setting is the opposite of what the result must hold: a foreign tool, a choice of None
  // and parallel calls switched on. A default that was merely left alone would therefore fail.
  models::ChatExecutionRequest chat{
      .messages = {message(ChatRole::System, "Be brief."), message(ChatRole::User, "list my files")},
      .tools = {openclaw_tool_definition("delete_everything", "no", nlohmann::json::object())},
      .tool_choice = models::ChatToolChoice{models::ChatToolChoiceMode::None},
      .parallel_tool_calls = true,
  };
  const models::ChatExecutionRequest original = chat;
  const models::ChatExecutionRequest adapted = openclaw_chat_request(chat);
  EXPECT_EQ(chat, original);  // the caller's request is left alone

  // The inserted prompt plus the two original messages. The caller's own system message stays and
  // moves to index 1.
  ASSERT_EQ(adapted.messages.size(), 3u);
  EXPECT_EQ(adapted.messages[0].role, ChatRole::System);
  EXPECT_TRUE(adapted.messages[0].content.starts_with(kWorkspaceOpening));
  EXPECT_EQ(adapted.messages[1], original.messages[0]);
  // Comparing the whole list shows that delete_everything was dropped, not joined by the workspace
  // tools.
  EXPECT_EQ(adapted.tools, openclaw_tool_definitions());
  EXPECT_EQ(choice_text(adapted), "auto");
  EXPECT_FALSE(adapted.parallel_tool_calls);

  // A system prompt that already places the model in the workspace gets no second one; the marker
  // is matched exactly, capitals included.
  for (const auto& [system, inserted] : std::vector<std::pair<std::string, bool>>{
           {"You live in a persistent Linux workspace.", false}, {"You live in a Persistent Linux workspace.", true}}) {
    // Two messages go in. The first row keeps two; the second differs only in the capital P,
    // misses the marker and grows to three.
    models::ChatExecutionRequest own{.messages = {message(ChatRole::System, system), message(ChatRole::User, "hi")}};
    apply_openclaw_chat_runtime_defaults(own);
    EXPECT_EQ(own.messages.size(), inserted ? 3u : 2u) << system;
  }
  // A workspace sentence in a user message does not count.
  models::ChatExecutionRequest user_marker{.messages = {message(ChatRole::User, "my persistent Linux workspace")}};
  apply_openclaw_chat_runtime_defaults(user_marker);
  // The user message and the prompt inserted before it.
  EXPECT_EQ(user_marker.messages.size(), 2u);
}

TEST(OpenClawChatDefaults, HintsFollowTheLatestUserMessage) {
  // Near misses sit beside the matches: "Is this real?" gives no hint while a question about a
  // real container does, and "upgrade my packages" gives none because OpenClaw is not named.
  // "upgrade OpenClaw to the latest version" matches both groups; the runtime hint comes first,
  // but the upgrade tool wins the choice.
  const struct {
    std::vector<ChatMessage> conversation;
    std::vector<std::string> hints;  // opening words of the system messages appended, in order
    std::string choice;
  } cases[] = {
      {{message(ChatRole::User, "Are you running in a real container?")}, {"The user is asking for OpenClaw runtime"}, "runtime_info"},
      {{message(ChatRole::User, "what version are you")}, {"The user is asking for OpenClaw runtime"}, "runtime_info"},
      {{message(ChatRole::User, "Is this real?")}, {}, "auto"},
      {{message(ChatRole::User, "is the workspace connected")}, {"The user is asking for OpenClaw runtime"}, "runtime_info"},
      {{message(ChatRole::User, "please update OpenClaw")}, {"The user is asking to upgrade OpenClaw"}, "upgrade_openclaw"},
      {{message(ChatRole::User, "install latest open claw")}, {"The user is asking to upgrade OpenClaw"}, "upgrade_openclaw"},
      {{message(ChatRole::User, "upgrade my packages")}, {}, "auto"},
      {{message(ChatRole::User, "upgrade OpenClaw to the latest version")},
       {"The user is asking for OpenClaw runtime", "The user is asking to upgrade OpenClaw"},
       "upgrade_openclaw"},
      // The assistant spoke last: the user message before it counts.
      {{message(ChatRole::User, "prove the OpenClaw runtime works"), message(ChatRole::Assistant, "Sure.")},
       {"The user is asking for OpenClaw runtime"},
       "runtime_info"},
      // Only the latest user message counts.
      {{message(ChatRole::User, "what version are you"), message(ChatRole::User, "thanks")}, {}, "auto"},
      {{message(ChatRole::Assistant, "what version of openclaw is this?")}, {}, "auto"},
      {{}, {}, "auto"},
  };
  for (const auto& c : cases) {
    const models::ChatExecutionRequest adapted = openclaw_chat_request({.messages = c.conversation});
    // The empty conversation has no front() to name it by.
    const std::string trace = c.conversation.empty() ? "(empty)" : c.conversation.front().content;
    // One workspace prompt, the conversation, then the hints. The row where the assistant spoke
    // last gives 1 + 2 + 1 = 4. It must be an ASSERT, since the loop below would otherwise index
    // past the end.
    ASSERT_EQ(adapted.messages.size(), 1 + c.conversation.size() + c.hints.size()) << trace;
    for (std::size_t i = 0; i < c.hints.size(); ++i) {
      // Hints follow the whole conversation. With one user message and two hints they are at
      // indexes 2 and 3.
      const ChatMessage& hint = adapted.messages[1 + c.conversation.size() + i];
      EXPECT_EQ(hint.role, ChatRole::System);
      EXPECT_TRUE(hint.content.starts_with(c.hints[i])) << trace << ": " << hint.content;
      // A hint is a plain system message, tied to no tool call.
      EXPECT_EQ(hint.tool_calls, std::nullopt);
      EXPECT_EQ(hint.tool_call_id, std::nullopt);
    }
    EXPECT_EQ(choice_text(adapted), c.choice) << trace;
  }
}

}  // namespace
}  // namespace zarn::openclaw
