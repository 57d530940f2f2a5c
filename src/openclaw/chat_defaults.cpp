/*
 * Rewrites a chat request in place so that it runs as a workspace conversation, then steers it by
 * plain substring tests on the latest user message. The defaults go first because they overwrite
 * the tool choice that a hint sets. The two hints share that one field, so the later one decides
 * which tool is named, while each adds its own system message.
 */
#include "src/openclaw/chat_defaults.hpp"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/text/text.hpp"
#include "src/openclaw/workspace_tools.hpp"

namespace zarn::openclaw {
namespace {

using models::ChatMessage;
using models::ChatRole;

constexpr std::string_view kWorkspaceSystemMessage =
    "You are OpenClaw running inside the user's persistent Linux workspace at /workspace. Use the provided tools for "
    "file and command work. All file paths are workspace-relative unless a shell command intentionally uses another "
    "in-container path. Keep changes focused, verify after mutations, and finish with a concise summary.";
// Must stay an exact, case-sensitive part of kWorkspaceSystemMessage: it is how a second pass over
// the same request finds the message already there and does not insert another.
constexpr std::string_view kWorkspaceMarker = "persistent Linux workspace";

constexpr std::string_view kRuntimeHint =
    "The user is asking for OpenClaw runtime identity or proof. Before answering, call the runtime_info tool and base "
    "the answer on its output. Do not answer this from memory. In the final answer, include the runtime protocol, "
    "agent version, backend, workspace path, and OS/kernel when the tool reports them.";
constexpr std::string_view kUpgradeHint =
    "The user is asking to upgrade OpenClaw. Call the upgrade_openclaw tool with version \"latest\" before answering. "
    "Base the final answer on the tool output, including the previous version, installed version, and latest version "
    "when reported.";

ChatMessage system_message(std::string_view text) { return {.role = ChatRole::System, .content = std::string(text)}; }

// The latest user message's content with ASCII letters lowered; none without a user message.
std::optional<std::string> latest_user_text(const models::ChatExecutionRequest& chat) {
  // Searching from the back still finds the user's message when system hints follow it, as happens
  // when the upgrade check runs after the runtime hint was appended.
  const auto latest = std::find_if(chat.messages.rbegin(), chat.messages.rend(),
                                   [](const ChatMessage& message) { return message.role == ChatRole::User; });
  if (latest == chat.messages.rend()) return std::nullopt;
  return text::ascii_lowercase(latest->content);
}

bool mentions(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// The words must be lower case, since callers pass lowered text. They match inside longer words
// too: "real" is found in "really".
bool mentions_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [text](std::string_view word) { return mentions(text, word); });
}

void force_tool(models::ChatExecutionRequest& chat, std::string_view hint, std::string_view tool) {
  chat.messages.push_back(system_message(hint));
  chat.tool_choice = models::ChatToolChoice{models::ChatNamedToolChoice{.function = {.name = std::string(tool)}}};
}

}  // namespace

void apply_openclaw_chat_runtime_defaults(models::ChatExecutionRequest& chat) {
  const bool has_workspace_prompt = std::any_of(chat.messages.begin(), chat.messages.end(), [](const ChatMessage& m) {
    return m.role == ChatRole::System && mentions(m.content, kWorkspaceMarker);
  });
  if (!has_workspace_prompt) chat.messages.insert(chat.messages.begin(), system_message(kWorkspaceSystemMessage));
  chat.tools = openclaw_tool_definitions();
  chat.tool_choice = models::ChatToolChoice{models::ChatToolChoiceMode::Auto};
  chat.parallel_tool_calls = false;
}

void configure_openclaw_runtime_probe(models::ChatExecutionRequest& chat) {
  const std::optional<std::string> text = latest_user_text(chat);
  if (!text) return;
  // Both tests must hold. "Which version are you?" passes: "version" with "you" makes it about the
  // runtime, and "version" also counts as asking. "Open the workspace" names a topic but asks
  // nothing, so the request stays as it was.
  const bool about_runtime =
      mentions_any(*text, {"openclaw", "open claw", "runtime", "container", "linux", "workspace"}) ||
      (mentions(*text, "version") && mentions_any(*text, {"this", "you"}));
  const bool asks = mentions_any(*text, {"version", "what is this", "prove", "working", "real", "connected"});
  if (about_runtime && asks) force_tool(chat, kRuntimeHint, "runtime_info");
}

void configure_openclaw_upgrade_request(models::ChatExecutionRequest& chat) {
  const std::optional<std::string> text = latest_user_text(chat);
  if (!text) return;
  if (mentions_any(*text, {"upgrade", "update", "install latest"}) && mentions_any(*text, {"openclaw", "open claw"})) {
    force_tool(chat, kUpgradeHint, "upgrade_openclaw");
  }
}

models::ChatExecutionRequest openclaw_chat_request(models::ChatExecutionRequest chat) {
  apply_openclaw_chat_runtime_defaults(chat);
  configure_openclaw_runtime_probe(chat);
  // "Upgrade openclaw to the latest version" passes both checks: "openclaw" and "version" have
  // added the runtime hint, "upgrade" now adds a second one, and the tool choice ends as
  // upgrade_openclaw.
  configure_openclaw_upgrade_request(chat);
  return chat;
}

}  // namespace zarn::openclaw
