/*
 * Looks up a request's offered tools by function name, reads whether its tool choice is the mode
 * None, and assembles call values. Both lookups scan in offered order and return a pointer into
 * the caller's span, so a result is valid only while those tools stay in place.
 */
#include "src/tool_protocol/offered_tools.hpp"

#include <utility>
#include <variant>

#include "core/text/text.hpp"

namespace zarn::tool_protocol {

const models::ChatToolDefinition* find_offered_tool(std::span<const models::ChatToolDefinition> tools,
                                                    std::string_view name) noexcept {
  for (const auto& tool : tools) {
    if (tool.function.name == name) return &tool;
  }
  return nullptr;
}

const models::ChatToolDefinition* find_offered_tool_ignoring_case(std::span<const models::ChatToolDefinition> tools,
                                                                  std::string_view name) noexcept {
  // Without this exact pass, looking up "edit" among "Edit", "edit" would return "Edit", the first
  // match in order.
  if (const auto* exact = find_offered_tool(tools, name)) return exact;
  for (const auto& tool : tools) {
    if (text::equals_ignoring_ascii_case(tool.function.name, name)) return &tool;
  }
  return nullptr;
}

bool tool_choice_is_none(const models::ChatExecutionRequest& request) noexcept {
  if (!request.tool_choice) return false;
  // Null when the choice holds another alternative of the variant; that counts as not none, just
  // as an absent choice does.
  const auto* mode = std::get_if<models::ChatToolChoiceMode>(&request.tool_choice->value);
  return mode != nullptr && *mode == models::ChatToolChoiceMode::None;
}

models::ChatToolCall make_tool_call(std::string id, std::string name, std::string arguments) {
  models::ChatToolCall call;
  call.id = std::move(id);
  call.function.name = std::move(name);
  call.function.arguments = std::move(arguments);
  return call;
}

}  // namespace zarn::tool_protocol
