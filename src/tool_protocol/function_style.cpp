/*
 * Recognises a tool call written like a function call, in layers. The innermost check judges only
 * the shape of the text, the next also requires an offered tool of that name, and the fenced
 * variant first cuts out a code block and hands it to that second check. A mismatch at any layer
 * gives an empty result, and a found invocation owns copies of its strings.
 */
#include "src/tool_protocol/function_style.hpp"

#include "core/text/text.hpp"
#include "src/tool_protocol/offered_tools.hpp"
#include "src/tool_protocol/protocol_json.hpp"
#include "src/tool_protocol/text_search.hpp"

namespace zarn::tool_protocol {
namespace {

bool is_function_name(std::string_view name) noexcept {
  // Reading front() needs a non-empty name, so the identifier check has to come first.
  return text::is_plain_identifier(name) && !(name.front() >= '0' && name.front() <= '9');
}

}  // namespace

std::optional<FunctionStyleInvocation> extract_function_style_invocation_candidate(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  // Everything before the first parenthesis must be the name, so "Please call read_file({})" is
  // refused: the spaces in "Please call read_file" do not fit an identifier.
  const std::size_t open = trimmed.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  const std::string_view name = text::trim(trimmed.substr(0, open));
  if (!is_function_name(name)) return std::nullopt;
  const std::string_view after = trimmed.substr(open + 1);
  const auto object = extract_leading_json_object(after);
  if (!object) return std::nullopt;
  // The object is a view into `after`, so what follows it starts right past its end.
  const std::size_t object_end = static_cast<std::size_t>(object->data() - after.data()) + object->size();
  // For `read_file({"path":"a"});` the object ends at offset 12 of `after`, leaving ");". An empty
  // tail is accepted too, so a call missing its closing parenthesis still counts, while prose
  // after the call rejects it.
  const std::string_view tail = text::trim(after.substr(object_end));
  if (!tail.empty() && tail != ")" && tail != ");") return std::nullopt;
  return FunctionStyleInvocation{std::string(name), std::string(*object)};
}

bool looks_like_function_style_tool_invocation(std::string_view text) {
  return extract_function_style_invocation_candidate(text).has_value();
}

std::optional<FunctionStyleInvocation> extract_function_style_tool_call_candidate(
    std::string_view text, std::span<const models::ChatToolDefinition> tools) {
  auto invocation = extract_function_style_invocation_candidate(text);
  if (!invocation) return std::nullopt;
  const auto* tool = find_offered_tool(tools, invocation->name);
  if (tool == nullptr) return std::nullopt;
  // The name handed on is the one in the tool's definition.
  invocation->name = tool->function.name;
  return invocation;
}

std::optional<FunctionStyleInvocation> extract_fenced_function_style_tool_call_candidate(
    std::string_view text, std::span<const models::ChatToolDefinition> tools) {
  const auto block = extract_last_fenced_code_block(text::trim(text));
  if (!block) return std::nullopt;
  return extract_function_style_tool_call_candidate(*block, tools);
}

std::optional<std::string_view> extract_last_fenced_code_block(std::string_view text) {
  std::optional<std::string_view> last;
  std::size_t offset = 0;
  while (true) {
    const std::size_t open = text.find(kCodeFence, offset);
    if (open == std::string_view::npos) break;
    // The rest of the opening line is skipped as a label; a fence with no line break after it ends
    // the search.
    const std::size_t line_end = text.find('\n', open + kCodeFence.size());
    if (line_end == std::string_view::npos) break;
    const std::size_t close = text.find(kCodeFence, line_end + 1);
    if (close == std::string_view::npos) break;
    // Each complete block replaces the one before, so an unclosed fence later in the text leaves
    // the earlier block standing. The view points into the caller's text and must not outlive it.
    last = text::trim(text.substr(line_end + 1, close - line_end - 1));
    // Resuming past the closing fence keeps it from being read as the next opening one.
    offset = close + kCodeFence.size();
  }
  // An empty last block gives nothing, even when an earlier block had content.
  if (!last || last->empty()) return std::nullopt;
  return last;
}

}  // namespace zarn::tool_protocol
