#pragma once
// What the offered tools say about how a model should work with them: whether it can change
// files, and the names to suggest for looking around and for changing files. Tool names are
// compared exactly, letter case included.

#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

#include "core/models/chat.hpp"

namespace zarn::prompt {

using ToolList = std::span<const models::ChatToolDefinition>;

// Some offered tool is named exactly one of `names`.
bool offers_tool_named(ToolList tools, std::initializer_list<std::string_view> names);

// Some tool is named "edit", "write", "write_file" or "apply_patch".
bool request_has_mutation_tools(ToolList tools);

// "read/glob/grep" when a tool is named "read", "glob" or "grep"; else
// "read_file/list_files/search" when one is named "search", "list_files" or "read_file"; else
// "discovery tools".
std::string_view discovery_tool_prompt_hint(ToolList tools);

// "write or edit" when a tool is named "edit" or "write"; else "write_file or apply_patch"
// when one is named "apply_patch" or "write_file"; else none.
std::optional<std::string_view> mutation_tool_prompt_hint(ToolList tools);

}  // namespace zarn::prompt
