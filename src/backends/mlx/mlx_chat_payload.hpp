#pragma once
// Chats as the MLX helper reads them when it renders them with the model's own chat template.

#include <optional>
#include <string>

#include "core/models/chat.hpp"

namespace zarn::backends {

// {"messages":[{"content":...,"role":...},...]} as compact JSON: first the system message (the
// fixed answer-style text, the response-format guidance, then each non-blank system or
// developer message trimmed, separated by blank lines), then the user and assistant turns in
// order, a tool result as a user turn; blank turns other than the assistant's are left out.
// None when the chat offers tools and its tool choice is not "none": those chats go to the
// helper as raw prompt text in the agent's own tool protocol.
std::optional<std::string> render_mlx_plain_chat_payload(const models::ChatExecutionRequest& request);

}  // namespace zarn::backends
