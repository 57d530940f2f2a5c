#pragma once
// The tools a chat request offers, as the tool-call forms look them up, and the call value
// they build. A tool is named by its function's name, compared byte for byte.

#include <span>
#include <string>
#include <string_view>

#include "core/models/chat.hpp"

namespace zarn::tool_protocol {

// The first offered tool whose name is exactly `name`; null when none is.
const models::ChatToolDefinition* find_offered_tool(std::span<const models::ChatToolDefinition> tools,
                                                    std::string_view name) noexcept;

// The tool whose name equals `name` when ASCII letter case is ignored: an exact match first,
// else the first in offered order; null when none is.
const models::ChatToolDefinition* find_offered_tool_ignoring_case(std::span<const models::ChatToolDefinition> tools,
                                                                  std::string_view name) noexcept;

// The request's tool choice is the mode "none".
bool tool_choice_is_none(const models::ChatExecutionRequest& request) noexcept;

models::ChatToolCall make_tool_call(std::string id, std::string name, std::string arguments);

}  // namespace zarn::tool_protocol
