#pragma once
// The tool-protocol tail of a prompt that offers tools: the tools with their condensed
// parameter schemas, the JSON protocol for tool calls and final answers, the usage hints the
// tool names call for, the response-format line and the tool-choice rule.

#include <optional>
#include <string>

#include "core/models/chat.hpp"
#include "core/json/dynamic.hpp"

namespace zarn::prompt {

// The "[tool_protocol]" section, without a trailing line feed.
std::string render_tool_protocol_tail(const models::ChatExecutionRequest& request);

// The parameters of one tool as its line shows them: "{}" without parameters; a value that is no
// object as it is; an object condensed to its "type", "required" and "properties" (each property
// keeping "type", "enum", "items", "format", "default" and its description trimmed and cut to
// 160 bytes), or whole when it has none of those three.
std::string tool_parameters_text(const std::optional<json::DynamicValue>& parameters);

}  // namespace zarn::prompt
