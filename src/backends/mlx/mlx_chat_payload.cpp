/*
 * Builds the chat JSON by appending to one string, in two passes over the messages. The first
 * folds system and developer text into a single system message, which has to be complete before it
 * is written at the head of the array; the second writes the other turns in order.
 */
#include "src/backends/mlx/mlx_chat_payload.hpp"

#include <string_view>

#include "core/json/writer.hpp"
#include "core/text/text.hpp"
#include "src/prompt/chat_prompt.hpp"
#include "src/tool_protocol/offered_tools.hpp"

namespace zarn::backends {

namespace {

constexpr std::string_view kMlxSystemPreamble =
    "/no_think\nReply directly with the final user-visible answer only. Do not include reasoning, analysis, scratch "
    "work, or <think> blocks.";

void append_mlx_chat_message(std::string& out, std::string_view role, std::string_view content) {
  // Expects out to hold at least the opening bracket, since back() on an empty string is
  // undefined. Only the first message follows '['; later ones follow '}' and get a comma.
  if (out.back() != '[') out += ',';
  out += "{\"content\":";
  json::append_quoted(out, content);
  out += ",\"role\":";
  json::append_quoted(out, role);
  out += '}';
}

}  // namespace

std::optional<std::string> render_mlx_plain_chat_payload(const models::ChatExecutionRequest& request) {
  if (!request.tools.empty() && !tool_protocol::tool_choice_is_none(request)) return std::nullopt;
  std::string system(kMlxSystemPreamble);
  if (const auto guidance = prompt::render_response_format_guidance(request)) {
    system += '\n';
    system += *guidance;
  }
  for (const auto& message : request.messages) {
    const std::string_view trimmed = text::trim(message.content);
    if ((message.role == models::ChatRole::System || message.role == models::ChatRole::Developer) &&
        !trimmed.empty()) {
      system += "\n\n";
      system += trimmed;
    }
  }
  std::string payload = "{\"messages\":[";
  append_mlx_chat_message(payload, "system", system);
  for (const auto& message : request.messages) {
    const bool blank = text::trim(message.content).empty();
    switch (message.role) {
      case models::ChatRole::System:
      // Already folded into the system message by the first pass.
      case models::ChatRole::Developer:
        break;
      case models::ChatRole::User:
        // Trimming only decides whether the turn is blank; the content goes out with its own white
        // space.
        if (!blank) append_mlx_chat_message(payload, "user", message.content);
        break;
      case models::ChatRole::Assistant:
        append_mlx_chat_message(payload, "assistant", message.content);
        break;
      case models::ChatRole::Tool:
        // A blank result still gets a turn, so the model learns that the tool ran; a result of
        // "42" is sent as "Tool result:", a line feed and "42".
        append_mlx_chat_message(payload, "user",
                                blank ? std::string("Tool completed with no output.")
                                      : "Tool result:\n" + message.content);
        break;
    }
  }
  payload += "]}";
  return payload;
}

}  // namespace zarn::backends
