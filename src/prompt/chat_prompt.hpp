#pragma once
// A chat request as one plain-text prompt: each message's sections ("[role]\ncontent", its tool
// calls, the call it answers), then the tail, all joined by blank lines, then the assistant cue.
// The tail states the tool protocol when tools are offered (and the tool choice is not "none"),
// else the answer style. Rendering is deterministic: equal requests give byte-identical prompts.
// JSON shown in a prompt is compact, objects with their keys in byte order.

#include <optional>
#include <string>
#include <vector>

#include "core/models/chat.hpp"

namespace zarn::prompt {

// The whole prompt, cue included.
std::string render_chat_prompt(const models::ChatExecutionRequest& request);

// The sections of one message: "[{role}]\n{content}" with the content trimmed (a tool message
// with no content or "(no output)" says "Tool completed successfully with no output."), one
// "[tool_call:{id}]\n{name}({arguments})" per tool call, and "[tool_result_for]\n{id}" when the
// message answers a call.
std::vector<std::string> render_chat_message_prompt_sections(const models::ChatMessage& message);

// The tail section: "[tool_protocol]" with the offered tools, the rules, the tool-usage hints,
// the response-format line and the tool-choice rule; or "[response_style]" with the answer style
// and the response-format line when there is one. No trailing line feed.
std::string render_chat_prompt_tail_section(const models::ChatExecutionRequest& request);

// Sections joined by blank lines ("\n\n"), with room left for the assistant cue.
std::string join_prompt_sections(const std::vector<std::string>& sections);

// The line that tells the model the requested response format; none without one.
std::optional<std::string> render_response_format_guidance(const models::ChatExecutionRequest& request);

}  // namespace zarn::prompt
