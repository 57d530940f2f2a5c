/*
 * Matches the offered tool names against fixed lists and picks the wording for hints. Groups are
 * tried in order and the first with a match wins, whatever else is offered: "grep" with
 * "read_file" gives "read/glob/grep", which also names tools that may not be offered.
 */
#include "src/prompt/tool_hints.hpp"

#include <algorithm>

namespace zarn::prompt {

bool offers_tool_named(ToolList tools, std::initializer_list<std::string_view> names) {
  return std::ranges::any_of(tools, [&](const models::ChatToolDefinition& tool) {
    return std::ranges::find(names, tool.function.name) != names.end();
  });
}

bool request_has_mutation_tools(ToolList tools) {
  return offers_tool_named(tools, {"edit", "write", "write_file", "apply_patch"});
}

std::string_view discovery_tool_prompt_hint(ToolList tools) {
  if (offers_tool_named(tools, {"read", "glob", "grep"})) return "read/glob/grep";
  if (offers_tool_named(tools, {"search", "list_files", "read_file"})) return "read_file/list_files/search";
  return "discovery tools";
}

// Has no fallback phrase, unlike the discovery hint, so a caller can tell that no listed mutation
// tool is offered.
std::optional<std::string_view> mutation_tool_prompt_hint(ToolList tools) {
  if (offers_tool_named(tools, {"edit", "write"})) return "write or edit";
  if (offers_tool_named(tools, {"apply_patch", "write_file"})) return "write_file or apply_patch";
  return std::nullopt;
}

}  // namespace zarn::prompt
