#pragma once
// Tool calls written as XML-like elements: "<invoke" elements with "<parameter" children,
// elements named after an offered tool, and "tool_calls"/"tool_call" wrappers that hold the
// tool's name and its argument elements. Malformed or partial elements make a form yield
// nothing; only the tagged forms tried inside a wrapper can fail.

#include <optional>
#include <string_view>
#include <vector>

#include "core/models/chat.hpp"
#include "src/tool_protocol/call_ids.hpp"
#include "src/tool_protocol/outcome.hpp"

namespace zarn::tool_protocol {

// `<invoke name="tool">` elements in text order, each with its `<parameter name="...">` values
// coerced to the tool's schema (not normalised). An element naming a tool that is not offered
// ends the scan. Without parallel tool calls, several calls shrink to the first file-changing
// one when there is one.
std::vector<models::ChatToolCall> synthesize_invoke_xml_tool_calls_from_text(std::string_view text,
                                                                             const models::ChatExecutionRequest& request,
                                                                             const CallIdSource& ids);

// Elements named after an offered tool (`<read>...</read>`) holding a JSON object or argument
// elements (also positional "arg0", "arg1", ...), ordered by where they open in the text.
std::vector<models::ChatToolCall> synthesize_direct_xml_tool_calls_from_text(std::string_view text,
                                                                             const models::ChatExecutionRequest& request,
                                                                             const CallIdSource& ids);

// A "tool_calls" or "tool_call" wrapper: tagged forms inside it, else the tool's name before
// its argument elements, else a "name" element among them.
Outcome<std::optional<models::ChatToolCall>> synthesize_generic_wrapped_xml_tool_call_from_text(
    std::string_view text, const models::ChatExecutionRequest& request, const CallIdSource& ids);

// Argument elements anywhere in the text, one of them a "name" or "tool_name" element.
std::optional<models::ChatToolCall> synthesize_loose_generic_xml_tool_call_from_text(
    std::string_view text, const models::ChatExecutionRequest& request, const CallIdSource& ids);

}  // namespace zarn::tool_protocol
