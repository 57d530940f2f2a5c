#pragma once
// Tool calls from model text written in any of the ten forms models use instead of the JSON
// tool-protocol object, tried in a fixed order: tagged markers, a JSON array inside a
// "<tool_calls>" element (or one JSON object in each "<tool_call>" element), "<invoke>"
// elements, elements named after a tool, generic and loose XML wrappers, function notation
// (whole answer, then last fenced block), a file body in prose, and one shell command. The first
// form that yields a call ends the search; an error of any form ends it too.

#include <string_view>
#include <vector>

#include "core/models/chat.hpp"
#include "src/tool_protocol/outcome.hpp"
#include "src/tool_protocol/parse_services.hpp"

namespace zarn::tool_protocol {

// The calls of the first form that yields any; empty when no form recognises a call.
Outcome<std::vector<models::ChatToolCall>> synthesize_tool_calls_from_text(std::string_view text,
                                                                           const models::ChatExecutionRequest& request,
                                                                           const ParseServices& services);

// The form of its own: objects separated by commas inside "<tool_calls ...>", or else one
// object in each "<tool_call>" element, each read as a call value; entries naming a tool that
// is not offered are dropped, an unreadable entry is the error. Empty when the text holds
// neither.
Outcome<std::vector<models::ChatToolCall>> synthesize_tool_calls_from_json_array_element(
    std::string_view text, const models::ChatExecutionRequest& request, const CallIdSource& ids);

}  // namespace zarn::tool_protocol
