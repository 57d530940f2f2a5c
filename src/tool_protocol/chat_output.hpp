#pragma once
// The chat output parser: the one way the raw text of a chat generation becomes the job's chat
// result, either a final answer, tool calls, or a protocol failure that says what was wrong
// with the text (carrying that text as its raw output). Pure; any text is accepted.

#include <span>
#include <string_view>
#include <variant>

#include "core/models/chat.hpp"
#include "core/models/chat_result.hpp"
#include "core/models/job_failure.hpp"

namespace zarn::tool_protocol {

// The completion notice: the final answer for a conversation that already holds the work.
inline constexpr std::string_view kCompletionNotice = "Completed the requested action.";

using ChatOutputOutcome = std::variant<models::ChatExecutionResult, models::JobExecutionFailure>;

// For a request without tools, or with tool choice none, the trimmed text (without terminal
// controls and hidden reasoning) is the final answer, and an empty one fails with "chat
// execution returned empty output" (`parse_error`). For a tool-enabled request the tool-protocol
// object, or the shapes models write instead, become tool calls or a final answer.
ChatOutputOutcome parse_chat_execution_output(std::string_view raw, const models::ChatExecutionRequest& request);

// A failure of `failure_class` with a fixed message, the raw text attached as its raw output.
models::JobExecutionFailure tool_protocol_failure(models::NodeJobFailureClass failure_class, std::string_view message,
                                                  std::string_view raw);

// The text is only a tool's name (1 to 32 bytes once trimmed; punctuation around it ignored,
// ASCII case too): an offered one, or one of the common coding-tool names.
bool looks_like_placeholder_tool_action(std::string_view text, std::span<const models::ChatToolDefinition> tools);

}  // namespace zarn::tool_protocol
