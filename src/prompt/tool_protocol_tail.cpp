/*
 * Builds the tail from fixed rule texts and from lines that depend on the request: the tool list,
 * the hints, the response format and the tool choice. The hints depend on tool names alone,
 * through the matching functions of tool_hints. Each part before the last ends with its own line
 * feed, so parts can be appended directly, and the tool-choice rule closes the section without
 * one.
 */
#include "src/prompt/tool_protocol_tail.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "core/text/text.hpp"
#include "src/prompt/chat_prompt.hpp"
#include "src/prompt/tool_hints.hpp"

namespace zarn::prompt {
namespace {

// Limits what one property's description adds to a tool line. It counts bytes, so text outside
// ASCII gets fewer characters.
constexpr std::size_t kPropertyDescriptionBytes = 160;

// Lines 5 to 13 of the section: the protocol itself.
constexpr std::string_view kProtocolRules =
    "Rules:\n"
    "- For tool use, output exactly one JSON object and nothing else.\n"
    "- Tool-call JSON syntax: "
    "{\"content\":null,\"tool_calls\":[{\"name\":\"tool_name\",\"arguments\":{\"actual_parameter_name\":\"value\"}}]}\n"
    "- Final-answer JSON syntax: {\"content\":\"short answer\",\"tool_calls\":null}\n"
    "- If response_format requires JSON, the final answer content string must contain exactly that JSON value and no "
    "surrounding prose.\n"
    "- Use the real parameter names from the tool schema. Do not invent arg1/arg2 placeholder tags.\n"
    "- Do not emit XML, pseudo-XML tags, markdown fences, or a top-level tool_protocol wrapper object.\n"
    "- Never emit [tool_call:id], <tool_call:id>, or <tool_calls:id> markers in your answer. Those markers may appear "
    "in conversation history, but they are not valid output formats for you.\n"
    "- Only use the listed tool names.\n";

// Lines 16 to 32: how to work, between the response-format line and the tool-choice rule.
constexpr std::string_view kWorkingRules =
    "- Prefer the standard library and dependencies already present in the project. If you introduce a new "
    "dependency, you must update the relevant manifest (for example Cargo.toml or package.json) before you stop.\n"
    "- If a compile/test failure mentions an unresolved import or missing crate/package, either remove that "
    "dependency from the code or edit the manifest before continuing.\n"
    "- If the task requires creating, modifying, or deleting files, you must use a tool call to do it. Do not return "
    "the proposed file contents as plain text.\n"
    "- If the task requires running a command, you must use a tool call instead of merely writing the command.\n"
    "- If the user gives exact behavior requirements, implement them literally and keep stdout/stderr wording aligned "
    "with the request.\n"
    "- For code or file-change tasks, verify the requested behavior with available tools before you say you are done. "
    "If verification fails, keep fixing the issue instead of stopping.\n"
    "- A verification step that happens before your last file mutation does not count. After the last mutation, run a "
    "successful verification step before you emit the final answer.\n"
    "- If verification fails after a file mutation, do not repeat the same mutation with identical content. Read the "
    "failure output, make a different change, then test again.\n"
    "- If you create a project scaffold or starter file, continue until the requested implementation is actually "
    "written unless the user explicitly asked only for scaffolding.\n"
    "- If the user asks what a project or program does, inspect README.md plus the relevant manifest or entrypoint "
    "before answering.\n"
    "- After a tool result, assume the previous tool call succeeded unless the tool result explicitly reports an "
    "error.\n"
    "- Do not repeat an identical tool call that just succeeded.\n"
    "- Do not output reasoning, analysis, or scratch work.\n"
    "- Do not repeat transcript markers like [system], [developer], [user], [assistant], [tool_protocol], or "
    "[tool_result_for] in your answer.\n"
    "- Do not restate or quote the prompt unless the user explicitly asks for that.\n"
    "- You are writing the next assistant turn now.\n"
    "- Never answer with only markdown fences or placeholder text.\n";

// Used in two cases: bash is not offered, or it is offered beside tools that none of the name
// lists know.
constexpr std::string_view kPreferListedTool = "Prefer the most specific listed tool available.";

// Condenses one level only. "items" is copied whole, however deep, while the nested "properties"
// of an object property are dropped: {"type":"object","properties":{...}} becomes
// {"type":"object"}. A property described only by other keywords becomes {}, and one that is no
// object, such as the schema `true`, is passed through.
nlohmann::json condensed_property(const nlohmann::json& property) {
  if (!property.is_object()) return property;
  nlohmann::json condensed = nlohmann::json::object();
  for (const char* name : {"type", "enum", "items", "format", "default"}) {
    if (const auto found = property.find(name); found != property.end()) condensed[name] = *found;
  }
  if (const auto description = property.find("description");
      description != property.end() && description->is_string()) {
    const std::string_view trimmed = text::trim(description->get_ref<const std::string&>());
    // A description that is blank or not a string is left out, so no empty text appears in the
    // schema.
    if (!trimmed.empty()) condensed["description"] = text::truncate_text_bytes(trimmed, kPropertyDescriptionBytes);
  }
  return condensed;
}

// Returns at least one hint, because each path through the first if chain adds one. The caller
// relies on this when it joins the hints into bullet lines.
std::vector<std::string> tool_usage_hints(ToolList tools) {
  const bool has_bash = offers_tool_named(tools, {"bash"});
  // all_of is true for an empty list, so without tools the bash-only hints would be chosen.
  // render_chat_prompt_tail_section comes here only when tools are offered.
  const bool bash_only = std::ranges::all_of(tools, [](const auto& tool) { return tool.function.name == "bash"; });
  // These names are both groups of discovery_tool_prompt_hint together. When this is true,
  // discovery_hint is therefore a real group and not the fallback "discovery tools", and the hint
  // is used only under this condition.
  const bool has_discovery = offers_tool_named(tools, {"read", "glob", "grep", "search", "read_file", "list_files"});
  const std::optional<std::string_view> mutation_hint = mutation_tool_prompt_hint(tools);
  const std::string_view discovery_hint = discovery_tool_prompt_hint(tools);

  std::vector<std::string> hints;
  if (bash_only) {
    hints.emplace_back(
        "Bash is the only listed tool. Use bash for inspection, file edits, and verification. Do not invent "
        "read/write/edit/glob/grep tool names.");
  } else if (has_bash) {
    std::vector<std::string_view> preferred;
    if (has_discovery) preferred.push_back(discovery_hint);
    if (mutation_hint) preferred.push_back(*mutation_hint);
    if (preferred.empty()) {
      hints.emplace_back(kPreferListedTool);
    } else {
      // With bash, read and edit offered this reads "Use read/glob/grep and write or edit before
      // bash"; with only one kind present, the " and " disappears.
      hints.push_back(fmt::format("Prefer the most specific tool available. Use {} before bash when they fit the task.",
                                  fmt::join(preferred, " and ")));
    }
  } else {
    hints.emplace_back(kPreferListedTool);
  }
  if (has_bash && mutation_hint) {
    hints.emplace_back(
        "If a dedicated file tool like write/edit/write_file/apply_patch exists, do not use bash redirection, printf, "
        "cat, tee, or heredocs to create or modify files.");
  }
  // Needs both kinds of tool, since the texts below name one against the other. A list with
  // discovery tools but no mutation tool gets neither this group nor the bash-only one.
  if (has_discovery && mutation_hint) {
    hints.emplace_back(
        "For an existing Rust bug-fix task, a good first step is usually a read-style tool call for src/lib.rs or "
        "src/main.rs, followed by write/edit, then cargo test.");
    hints.push_back(fmt::format(
        "A repeated {} on the same target is not progress. If the user asked for code or file changes, use {} next "
        "instead of reading again.",
        discovery_hint, *mutation_hint));
    // The arguments are in the opposite order to the hint above: here the mutation tools come
    // first in the sentence.
    hints.push_back(fmt::format("After reading a file for an edit task, the next useful step is usually {}, not another {}.",
                                *mutation_hint, discovery_hint));
  } else if (bash_only) {
    hints.emplace_back(
        "If the task is a Rust bug fix, use bash to inspect the relevant file, make the change, then run cargo test.");
    hints.emplace_back(
        "A repeated bash inspection command on the same target is not progress. If the task still requires code "
        "changes, use a concrete editing command next instead of repeating inspection.");
  }
  return hints;
}

// A missing choice and every mode except Required end at the general preference.
std::string tool_choice_rule(const std::optional<models::ChatToolChoice>& choice) {
  if (choice) {
    if (const auto* named = std::get_if<models::ChatNamedToolChoice>(&choice->value)) {
      return fmt::format("You must emit exactly one tool call for '{}'.", named->function.name);
    }
    // std::get throws std::bad_variant_access if the variant holds anything but a mode here, so
    // another kind of choice would need its own branch before this line.
    if (std::get<models::ChatToolChoiceMode>(choice->value) == models::ChatToolChoiceMode::Required) {
      return "You must emit at least one tool call.";
    }
  }
  return "Prefer tool calls whenever they can advance the task. If you want to run a command, inspect files, or "
         "modify the workspace, emit a tool call instead of writing the command as plain text.";
}

}  // namespace

// For example, {"type":"object","additionalProperties":false} is shown as {"type":"object"}, while
// {"anyOf":[...]} has nothing to keep and is shown whole.
std::string tool_parameters_text(const std::optional<json::DynamicValue>& parameters) {
  if (!parameters) return "{}";
  const nlohmann::json& schema = parameters->get();
  if (!schema.is_object()) return json::to_compact_json(schema);

  nlohmann::json condensed = nlohmann::json::object();
  for (const char* name : {"type", "required"}) {
    if (const auto found = schema.find(name); found != schema.end()) condensed[name] = *found;
  }
  // "properties" that is not an object is skipped. An empty object is kept, which by itself is
  // enough to make `condensed` non-empty.
  if (const auto properties = schema.find("properties"); properties != schema.end() && properties->is_object()) {
    nlohmann::json kept = nlohmann::json::object();
    for (const auto& [name, property] : properties->items()) kept[name] = condensed_property(property);
    condensed["properties"] = std::move(kept);
  }
  return json::to_compact_json(condensed.empty() ? schema : condensed);
}

std::string render_tool_protocol_tail(const models::ChatExecutionRequest& request) {
  std::string section = "[tool_protocol]\nAvailable tools:\n";
  for (const models::ChatToolDefinition& tool : request.tools) {
    const models::ChatFunctionDefinition& function = tool.function;
    // A tool with neither description nor parameters gives "- name: no description |
    // parameters={}".
    section += fmt::format("- {}: {} | parameters={}\n", function.name, function.description.value_or("no description"),
                           tool_parameters_text(function.parameters));
  }
  section += '\n';
  section += kProtocolRules;
  // The separator carries the bullet of each following hint; the format string supplies the first
  // "- " and the last line feed.
  section += fmt::format("- {}\n", fmt::join(tool_usage_hints(request.tools), "\n- "));
  const std::optional<std::string> guidance = render_response_format_guidance(request);
  // This line is written with or without a response format, so the parts of the section keep their
  // order and number.
  section += fmt::format("- {}\n", guidance.value_or("No additional response_format constraint."));
  section += kWorkingRules;
  // kWorkingRules ends with a line feed, so the bullet starts a new line. The rule gets none after
  // it, as the blank line or cue that follows is added when the sections are joined.
  section += "- ";
  section += tool_choice_rule(request.tool_choice);
  return section;
}

}  // namespace zarn::prompt
