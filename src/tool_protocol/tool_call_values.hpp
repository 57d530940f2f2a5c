#pragma once
// One tool call written as a JSON value, in any of the shapes models use (the function-calling
// shape with a nested "function", flat "name"/"arguments", aliases such as "tool_name", an object
// keyed by the tool's own name, arguments as an object or a JSON string, or scattered as members),
// resolved to an offered tool with its arguments checked against the tool's schema.

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/models/chat.hpp"
#include "src/tool_protocol/call_ids.hpp"
#include "src/tool_protocol/outcome.hpp"

namespace zarn::tool_protocol {

// The "description" given to shell calls that the agent completes or builds.
inline constexpr std::string_view kDefaultShellDescription = "Execute suggested shell command";

struct ParsedToolCall {
  std::string name;
  std::string arguments;  // compact JSON of one object, members in key order
  bool operator==(const ParsedToolCall&) const = default;
};

// The name and arguments of one call value. A name that matches no offered tool keeps its
// arguments unchecked: rejecting it is the caller's task.
Outcome<ParsedToolCall> parse_tool_call_value_with_allowed_tools(const nlohmann::json& value,
                                                                 std::span<const models::ChatToolDefinition> tools);

// The arguments with a "bash" tool's missing "description" filled in, or nothing when an argument
// the schema's "required" lists is absent. Value types are not checked; extra members stay.
std::optional<nlohmann::json> normalize_tool_arguments(const models::ChatFunctionDefinition& function,
                                                       const nlohmann::json& arguments);

// The schema's "required" names in order (each once), then its other "properties" in key order.
std::vector<std::string> schema_argument_names(const models::ChatFunctionDefinition& function);

// The call an answer object carries in "tool_call", "function_call" or "tool_protocol", or is
// itself (when it has "name" or "function"), with a new id; nothing when it carries none.
Outcome<std::optional<models::ChatToolCall>> synthesize_tool_call_from_object(
    const nlohmann::json& object, std::span<const models::ChatToolDefinition> tools, const CallIdSource& ids);

// The first of "message", "text", "output", "response", "result" that is a string holding text
// once terminal controls are stripped and it is trimmed; that cleaned text.
std::optional<std::string> extract_textual_content_from_object(const nlohmann::json& object);

}  // namespace zarn::tool_protocol
