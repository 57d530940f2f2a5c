#pragma once
// The one entry that turns the raw text of a chat generation into the job's chat result: a final
// answer, tool calls, or a protocol failure that says what was wrong with the text. The runtime
// calls it after every generation (and repairs on the four protocol classes), the backends on an
// empty output, the progress reporter on the text streamed so far, the OpenClaw loop every turn.
//
// Pure: no input or output, no state between calls, any thread; new call ids and the file
// existence probe come from the services. Linear in the text and the conversation.

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/models/chat.hpp"
#include "core/models/chat_result.hpp"
#include "core/models/job_failure.hpp"
#include "src/tool_protocol/loop_guards.hpp"
#include "src/tool_protocol/parse_services.hpp"

namespace zarn::tool_protocol {

using ChatOutputOutcome = std::variant<models::ChatExecutionResult, models::JobExecutionFailure>;

// Without tools (or with tool choice none) the trimmed cleaned text is the answer. With tools:
// the JSON tool-protocol object, else the textual call forms, else a final answer, each judged
// by the loop guards. Every failure carries the raw text, trimmed, as its raw output.
ChatOutputOutcome parse_chat_execution_output(std::string_view raw, const models::ChatExecutionRequest& request,
                                              const ParseServices& services = node_parse_services());

// Calls found in prose, fitted to the request, checked for Rust-source writes and repetition.
ChatOutputOutcome finalize_synthesized_tool_calls(const models::ChatExecutionRequest& request, std::string_view raw,
                                                  std::vector<models::ChatToolCall> calls,
                                                  const ParseServices& services);

// A failure with `message` and `failure_class`, carrying `raw` (trimmed) when it is not blank.
models::JobExecutionFailure tool_protocol_failure(models::NodeJobFailureClass failure_class, std::string_view message,
                                                  std::string_view raw);

// A short answer that is only a tool's name with punctuation around it ("read_file", "bash.").
bool looks_like_placeholder_tool_action(std::string_view text, std::span<const models::ChatToolDefinition> tools);

}  // namespace zarn::tool_protocol
