/*
 * Resolves one JSON value into a tool name plus compact argument text, and pulls plain answer text
 * out of an object when asked. The parser settles a name first, from an explicit member or else an
 * alias, then locates or gathers the arguments, may rewrite shell-like calls to "bash", and
 * finally checks required members against the matched tool. Synthesis picks the value to parse out
 * of a larger object and adds the check that the resulting name is offered. The helpers pass
 * pointers and views into the caller's JSON, so that value must stay alive and unchanged until the
 * results have been copied out.
 */
#include "src/tool_protocol/tool_call_values.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <string_view>

#include "core/text/text.hpp"
#include "src/tool_protocol/json_text.hpp"
#include "src/tool_protocol/offered_tools.hpp"

namespace zarn::tool_protocol {
namespace {

using nlohmann::json;

constexpr std::string_view kMissingName = "tool call entries must include a non-empty name";

// Order is precedence: within one holder, "arguments" wins over "input", and "input" over
// "parameters".
constexpr std::array<std::string_view, 3> kArgumentKeys{"arguments", "input", "parameters"};
constexpr std::array<std::string_view, 4> kAliasKeys{"tool_name", "function_name", "tool", "call"};
// Members that describe a call rather than carry its arguments, when arguments are gathered
// from the members of the "function" object or of the call itself.
constexpr std::array<std::string_view, 4> kFunctionNonArguments{"name", "input", "arguments", "parameters"};
constexpr std::array<std::string_view, 12> kCallNonArguments{"id",        "type",      "name",       "role",
                                                            "input",     "content",   "function",   "arguments",
                                                            "tool_call", "parameters", "tool_calls", "function_call"};
constexpr std::array<std::string_view, 4> kShellNames{"sh", "command", "cargo", "shell"};
constexpr std::array<std::string_view, 3> kShellCommandKeys{"command", "cmd", "args"};
constexpr std::array<std::string_view, 5> kTextualKeys{"message", "text", "output", "response", "result"};

// The member `key` of an object; null when absent or when `holder` is no object.
const json* member(const json* holder, std::string_view key) {
  // A member holding JSON null still yields a non-null pointer, so callers can tell a present null
  // from an absent key.
  if (holder == nullptr || !holder->is_object()) return nullptr;
  const auto it = holder->find(key);
  return it == holder->end() ? nullptr : &*it;
}

// The view points into the JSON string itself. Non-strings and blank strings both count as no
// value, which lets a blank "name" fall through to the alias.
std::optional<std::string_view> trimmed_string(const json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string_view trimmed = text::trim(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

template <std::size_t N>
json members_except(const json& object, const std::array<std::string_view, N>& excluded) {
  json gathered = json::object();
  for (const auto& [key, value] : object.items()) {
    if (!text::is_one_of(key, excluded)) gathered[key] = value;
  }
  return gathered;
}

struct Alias {
  std::string name;
  const json* arguments = nullptr;  // set when the alias is a member keyed by the tool's name
};

// Alias members are tried before keys named after a tool, and a value that is not offered is
// skipped instead of ending the search. For {"tool":"x","read":{"path":"a"}} with only "read"
// offered, "x" is passed over and the "read" member supplies both name and arguments. `function`
// may be null, but otherwise must be an object.
std::optional<Alias> find_alias(const json& call, const json* function, std::span<const models::ChatToolDefinition> tools) {
  for (const std::string_view key : kAliasKeys) {
    for (const json* holder : {&call, function}) {
      const auto name = trimmed_string(member(holder, key));
      if (name && find_offered_tool(tools, *name) != nullptr) return Alias{std::string(*name), nullptr};
    }
  }
  for (const json* holder : {function, &call}) {
    if (holder == nullptr) continue;
    for (const auto& [key, value] : holder->items()) {
      if (find_offered_tool(tools, key) != nullptr) return Alias{key, &value};
    }
  }
  return std::nullopt;
}

// An explicit value is final: if it is present but unusable, the result is an error, and scattered
// members are gathered only when `value` is null. A string is parsed once and must itself hold an
// object, so "{\"path\":\"a\"}" is accepted while "[1]" reaches the object error.
Outcome<json> arguments_object(const std::string& name, const json* value, const json& call, const json* function) {
  if (value != nullptr) {
    if (value->is_object()) return *value;
    if (value->is_string()) {
      auto read = read_json(value->get_ref<const std::string&>());
      if (!read.ok()) {
        return ProtocolError(fmt::format("tool call '{}' arguments string was not valid JSON", name), read.error().message());
      }
      if (read.value().is_object()) return std::move(read).value();
    }
    return ProtocolError(fmt::format("tool call '{}' arguments must be a JSON object", name));
  }
  // Members beside the nested name come first: {"function":{"name":"read","path":"a"}} gives
  // {"path":"a"}. Only when that leaves nothing are the outer call's members used.
  json gathered = function != nullptr ? members_except(*function, kFunctionNonArguments) : json::object();
  if (gathered.empty()) gathered = members_except(call, kCallNonArguments);
  if (gathered.empty()) return ProtocolError(fmt::format("tool call '{}' is missing arguments", name));
  return gathered;
}

// "sh", "command", "cargo" or "shell" written where "bash" is offered becomes a "bash" call with
// the command text; nothing when the call carries no command text.
std::optional<json> shell_call_arguments(std::string_view name, const json& arguments) {
  if (!text::is_one_of(name, kShellNames)) return std::nullopt;
  std::optional<std::string_view> command;
  for (const std::string_view key : kShellCommandKeys) {
    const json* value = member(&arguments, key);
    if (value != nullptr && value->is_string()) {
      // The first key holding a string decides, even when it is blank: {"command":" ","cmd":"ls"}
      // yields no shell call. Non-string values are passed over.
      command = text::trim(value->get_ref<const std::string&>());
      break;
    }
  }
  if (!command || command->empty()) return std::nullopt;
  std::string text(*command);
  // The tool name was itself the program here, so "test" becomes "cargo test", while "cargo test"
  // is left alone.
  if (name == "cargo" && !text.starts_with("cargo ")) text = "cargo " + text;
  return json{{"command", std::move(text)}, {"description", kDefaultShellDescription}};
}

}  // namespace

Outcome<ParsedToolCall> parse_tool_call_value_with_allowed_tools(const json& value,
                                                                 std::span<const models::ChatToolDefinition> tools) {
  if (!value.is_object()) return ProtocolError("tool call entries must be JSON objects");
  if (value.empty()) return ProtocolError(std::string(kMissingName));
  const json* function = member(&value, "function");
  // A "function" that is not an object is treated as absent, so the name is then read from the
  // call itself. When it is an object, "name" is read from it alone.
  if (function != nullptr && !function->is_object()) function = nullptr;
  const json* name_value = member(function != nullptr ? function : &value, "name");
  const json* argument_value = nullptr;
  // The nested object is searched completely before the outer call, and the null check keeps the
  // first hit.
  for (const json* holder : {function, &value}) {
    for (const std::string_view key : kArgumentKeys) {
      if (argument_value == nullptr) argument_value = member(holder, key);
    }
  }
  const auto alias = find_alias(value, function, tools);
  // A member keyed by the tool's name overrides any argument member found above.
  if (alias && alias->arguments != nullptr) argument_value = alias->arguments;

  std::string name;
  if (const auto explicit_name = trimmed_string(name_value)) {
    name = *explicit_name;
  } else if (alias) {
    name = alias->name;
  } else {
    return ProtocolError(std::string(kMissingName));
  }
  // Adopts the offered spelling before arguments are read, so later exact lookups and error texts
  // use it.
  if (const auto* offered = find_offered_tool_ignoring_case(tools, name)) name = offered->function.name;

  auto arguments = arguments_object(name, argument_value, value, function);
  if (!arguments.ok()) return arguments.error();
  json args = std::move(arguments).value();

  // The rewrite applies only when the name itself is not offered and "bash" is, so an offered tool
  // called "shell" keeps its own call. It must precede the schema check below, which then runs
  // against "bash".
  if (!tools.empty() && find_offered_tool(tools, name) == nullptr && find_offered_tool(tools, "bash") != nullptr) {
    if (auto shell = shell_call_arguments(name, args)) {
      name = "bash";
      args = std::move(*shell);
    }
  }
  if (const auto* tool = find_offered_tool_ignoring_case(tools, name)) {
    auto normalized = normalize_tool_arguments(tool->function, args);
    if (!normalized) return ProtocolError(fmt::format("tool call '{}' is missing required arguments", name));
    args = std::move(*normalized);
  }
  return ParsedToolCall{std::move(name), compact_json(args)};
}

std::optional<json> normalize_tool_arguments(const models::ChatFunctionDefinition& function, const json& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  json normalized = arguments;
  // Filled in before the required check, so a "bash" schema that requires "description" does not
  // reject a call lacking only that.
  if (function.name == "bash" && !normalized.contains("description")) {
    const auto names = schema_argument_names(function);
    if (std::find(names.begin(), names.end(), "description") != names.end()) {
      normalized["description"] = kDefaultShellDescription;
    }
  }
  if (function.parameters) {
    const json& schema = function.parameters->get();
    if (const json* required = member(&schema, "required"); required != nullptr && required->is_array()) {
      for (const json& entry : *required) {
        // Presence is enough: a required member whose value is null passes. Entries of "required"
        // that are not strings are ignored.
        if (entry.is_string() && !normalized.contains(entry.get_ref<const std::string&>())) return std::nullopt;
      }
    }
  }
  return normalized;
}

std::vector<std::string> schema_argument_names(const models::ChatFunctionDefinition& function) {
  std::vector<std::string> names;
  if (!function.parameters) return names;
  const json& schema = function.parameters->get();
  // Compares against the names collected so far, which drops repeats within "required" and
  // properties already listed there. Required ["b","a"] with properties a, b, c gives b, a, c.
  const auto listed = [&](const std::string& name) { return std::find(names.begin(), names.end(), name) != names.end(); };
  if (const json* required = member(&schema, "required"); required != nullptr && required->is_array()) {
    for (const json& entry : *required) {
      if (entry.is_string() && !listed(entry.get_ref<const std::string&>())) names.push_back(entry.get<std::string>());
    }
  }
  if (const json* properties = member(&schema, "properties"); properties != nullptr && properties->is_object()) {
    for (const auto& [key, value] : properties->items()) {
      if (!listed(key)) names.push_back(key);
    }
  }
  return names;
}

Outcome<std::optional<models::ChatToolCall>> synthesize_tool_call_from_object(
    const json& object, std::span<const models::ChatToolDefinition> tools, const CallIdSource& ids) {
  // The first wrapper key present wins whatever its value, so {"tool_call":null} ends in a parse
  // error instead of trying the next key. Finding no call is a success with an empty optional,
  // distinct from an error.
  const json* call = member(&object, "tool_call");
  if (call == nullptr) call = member(&object, "function_call");
  if (call == nullptr) call = member(&object, "tool_protocol");
  if (call == nullptr && (member(&object, "name") != nullptr || member(&object, "function") != nullptr)) call = &object;
  if (call == nullptr) return std::optional<models::ChatToolCall>();
  auto parsed = parse_tool_call_value_with_allowed_tools(*call, tools);
  if (!parsed.ok()) return parsed.error();
  if (find_offered_tool(tools, parsed.value().name) == nullptr) {
    return ProtocolError(fmt::format("tool call '{}' was not advertised by the control plane", parsed.value().name));
  }
  // An id is drawn only after parsing and the offered check succeed, so rejected calls take none
  // from `ids`.
  return std::optional<models::ChatToolCall>(
      make_tool_call(ids.next(), std::move(parsed.value().name), std::move(parsed.value().arguments)));
}

std::optional<std::string> extract_textual_content_from_object(const json& object) {
  for (const std::string_view key : kTextualKeys) {
    const json* value = member(&object, key);
    if (value == nullptr || !value->is_string()) continue;
    // Stripping comes before trimming, so text made only of control sequences and spaces counts as
    // empty and the next key is tried. The result is copied because the view refers to this local
    // string.
    const std::string cleaned = text::strip_terminal_control_sequences(value->get_ref<const std::string&>());
    const std::string_view trimmed = text::trim(cleaned);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

}  // namespace zarn::tool_protocol
