#include "src/tool_protocol/xml_forms.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/text/text.hpp"
#include "src/tool_protocol/json_text.hpp"
#include "src/tool_protocol/offered_tools.hpp"
#include "src/tool_protocol/tagged_forms.hpp"
#include "src/tool_protocol/text_search.hpp"
#include "src/tool_protocol/tool_call_values.hpp"
#include "src/tool_protocol/xml_arguments.hpp"

namespace zarn::tool_protocol {
namespace {

using nlohmann::json;

constexpr std::string_view kInvokeOpen = "<invoke";
constexpr std::string_view kInvokeClose = "</invoke>";
constexpr std::string_view kParameterOpen = "<parameter";
constexpr std::string_view kParameterClose = "</parameter>";
constexpr std::array<std::string_view, 4> kFileChangingTools{"edit", "write", "write_file", "apply_patch"};
constexpr std::array<std::string_view, 2> kWrappers{"tool_calls", "tool_call"};

bool is_file_changing(std::string_view name) {
  return std::find(kFileChangingTools.begin(), kFileChangingTools.end(), name) != kFileChangingTools.end();
}

// The named, non-empty parameters of one invoke body, in order.
std::vector<std::pair<std::string, std::string>> invoke_parameters(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> parameters;
  std::size_t offset = 0;
  while (true) {
    const std::size_t open = body.find(kParameterOpen, offset);
    if (open == std::string_view::npos) break;
    const std::size_t tag_end = body.find('>', open);
    if (tag_end == std::string_view::npos) break;
    const auto name = extract_xml_attribute_value(body.substr(open, tag_end - open + 1));
    if (!name) {
      offset = tag_end + 1;
      continue;
    }
    const std::size_t close = body.find(kParameterClose, tag_end + 1);
    if (close == std::string_view::npos) break;
    const std::string_view value = text::trim(body.substr(tag_end + 1, close - tag_end - 1));
    if (!name->empty() && !value.empty()) parameters.emplace_back(*name, std::string(value));
    offset = close + kParameterClose.size();
  }
  return parameters;
}

// "arg" followed by one or more ASCII digits: an argument given by position, not by name.
bool is_positional_field(std::string_view name) noexcept {
  if (!name.starts_with("arg") || name.size() == 3) return false;
  return std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The arguments of one direct element's inner text for `tool`, or nothing.
std::optional<std::string> direct_element_arguments(const models::ChatToolDefinition& tool,
                                                    const std::vector<std::string>& names, std::string_view inner) {
  if (const auto read = read_json(inner); read.ok() && read.value().is_object()) {
    if (const auto normalized = normalize_tool_arguments(tool.function, read.value())) return compact_json(*normalized);
  }
  const auto fields = parse_xml_argument_fields(inner);
  if (fields.empty()) return std::nullopt;
  const auto declared = [&](std::string_view name) { return std::find(names.begin(), names.end(), name) != names.end(); };
  json arguments = json::object();
  std::vector<std::string_view> positional;
  for (const auto& field : fields) {
    if (declared(field.name)) {
      arguments[field.name] = coerce_xml_tool_argument_value(tool, field.name, field.value);
    } else if (is_positional_field(field.name)) {
      positional.push_back(field.value);
    } else {
      return std::nullopt;
    }
  }
  // Positional values fill the declared names the named fields left open, in declaration
  // order; a value that spells one of those names gives the next value to that name.
  std::vector<std::string_view> open;
  for (const auto& name : names) {
    if (!arguments.contains(name)) open.push_back(name);
  }
  for (std::size_t i = 0; i < positional.size() && !open.empty();) {
    auto target = std::find(open.begin(), open.end(), positional[i]);
    std::string_view value = positional[i];
    if (target != open.end() && i + 1 < positional.size()) {
      value = positional[i + 1];
      i += 2;
    } else {
      target = open.begin();
      i += 1;
    }
    arguments[std::string(*target)] = coerce_xml_tool_argument_value(tool, *target, value);
    open.erase(target);
  }
  if (arguments.empty()) return std::nullopt;
  const auto normalized = normalize_tool_arguments(tool.function, arguments);
  if (!normalized) return std::nullopt;
  return compact_json(*normalized);
}

// The inner text of one element: doubled opening tags removed. The region holds no closing tag
// (it ends at the first one), so stripping a leading opening tag is all there is to undo.
std::string_view unwrap_doubled_tags(std::string_view region, std::string_view open) {
  while (region.starts_with(open)) {
    const std::string_view next = text::trim(region.substr(open.size()));
    if (next.empty()) break;  // the last non-empty version stays
    region = next;
  }
  return region;
}

struct PlacedCall {
  std::size_t position;
  models::ChatToolCall call;
};

// Every call written as elements of one tool, with where each opens.
void collect_direct_calls(std::string_view text, const models::ChatToolDefinition& tool, const CallIdSource& ids,
                          std::vector<PlacedCall>& calls) {
  const std::string open = opening_tag(tool.function.name);
  const std::string close = closing_tag(tool.function.name);
  const auto names = schema_argument_names(tool.function);
  // Inner text read for this tool, at most twice the text: elements that do not overlap never
  // come near it, while opening tags nested in an earlier element of the same tool cannot make
  // the search re-read the text once per tag.
  std::size_t budget = 2 * text.size();
  std::size_t close_at = npos;  // the first closing tag after the latest element start
  std::size_t previous_close = npos;
  std::size_t previous_inner = npos;  // where the previous element's unwrapped inner text began
  std::size_t offset = 0;
  while (true) {
    const std::size_t start = find_text(text, open, offset);
    if (start == npos) return;
    const std::size_t inner_begin = start + open.size();
    // Element starts only move forward, so the closing tag found last is still the first one
    // after this start unless this start lies past it.
    if (close_at == npos || close_at < inner_begin) close_at = find_text(text, close, inner_begin);
    if (close_at == npos) return;
    offset = inner_begin;
    // A doubled opening tag of the previous element: its inner text, and so its call, is the one
    // already made. The request check drops such repeats anyway; building each again would cost
    // memory in proportion to the number of tags times the element's size.
    if (close_at == previous_close && start < previous_inner) continue;
    const std::size_t region_size = close_at - inner_begin;
    if (region_size > budget) return;
    budget -= region_size;
    const std::string_view inner =
        unwrap_doubled_tags(text::trim(text.substr(inner_begin, region_size)), open);
    if (inner.empty()) return;
    auto arguments = direct_element_arguments(tool, names, inner);
    if (!arguments) return;
    calls.push_back({start, make_tool_call(ids.next(), tool.function.name, std::move(*arguments))});
    previous_close = close_at;
    previous_inner = static_cast<std::size_t>(inner.data() - text.data());
  }
}

}  // namespace

std::vector<models::ChatToolCall> synthesize_invoke_xml_tool_calls_from_text(std::string_view text,
                                                                             const models::ChatExecutionRequest& request,
                                                                             const CallIdSource& ids) {
  std::vector<models::ChatToolCall> calls;
  std::size_t offset = 0;
  while (true) {
    const std::size_t start = text.find(kInvokeOpen, offset);
    if (start == std::string_view::npos) break;
    const std::size_t tag_end = text.find('>', start);
    if (tag_end == std::string_view::npos) break;
    const auto name = extract_xml_attribute_value(text.substr(start, tag_end - start + 1));
    const auto* tool = name ? find_offered_tool(request.tools, *name) : nullptr;
    if (tool == nullptr || tool_choice_is_none(request)) break;
    const std::size_t close = text.find(kInvokeClose, tag_end + 1);
    const std::size_t body_end = close == std::string_view::npos ? text.size() : close;
    const std::string_view body = text::trim(text.substr(tag_end + 1, body_end - tag_end - 1));
    if (body.empty()) break;
    const auto parameters = invoke_parameters(body);
    if (parameters.empty()) break;
    json arguments = json::object();
    for (const auto& [key, value] : parameters) arguments[key] = coerce_xml_tool_argument_value(*tool, key, value);
    calls.push_back(make_tool_call(ids.next(), tool->function.name, compact_json(arguments)));
    if (close == std::string_view::npos) break;
    offset = close + kInvokeClose.size();
  }
  if (!request.parallel_tool_calls && calls.size() >= 2) {
    const auto changing = std::find_if(calls.begin(), calls.end(), [](const auto& c) { return is_file_changing(c.function.name); });
    if (changing != calls.end()) return {*changing};
  }
  return calls;
}

std::vector<models::ChatToolCall> synthesize_direct_xml_tool_calls_from_text(std::string_view text,
                                                                             const models::ChatExecutionRequest& request,
                                                                             const CallIdSource& ids) {
  if (request.tools.empty() || tool_choice_is_none(request)) return {};
  std::vector<PlacedCall> placed;
  for (const auto& tool : request.tools) collect_direct_calls(text, tool, ids, placed);
  std::stable_sort(placed.begin(), placed.end(), [](const auto& a, const auto& b) { return a.position < b.position; });
  std::vector<models::ChatToolCall> calls;
  calls.reserve(placed.size());
  for (auto& entry : placed) calls.push_back(std::move(entry.call));
  return calls;
}

Outcome<std::optional<models::ChatToolCall>> synthesize_generic_wrapped_xml_tool_call_from_text(
    std::string_view text, const models::ChatExecutionRequest& request, const CallIdSource& ids) {
  for (const std::string_view wrapper : kWrappers) {
    const auto inner = wrapper_inner_text(text, wrapper);
    if (!inner || inner->empty()) continue;
    auto tagged = synthesize_tagged_tool_call_from_text(*inner, request, ids);
    if (!tagged.ok() || tagged.value()) return tagged;
  }
  if (tool_choice_is_none(request)) return std::optional<models::ChatToolCall>();
  for (const std::string_view wrapper : kWrappers) {
    const auto inner = wrapper_inner_text(text, wrapper);
    if (!inner) continue;
    const std::size_t first_tag = inner->find('<');
    if (first_tag == std::string_view::npos) continue;
    const std::string_view name = text::trim(inner->substr(0, first_tag));
    const auto* tool = text::is_plain_identifier(name) ? find_offered_tool(request.tools, name) : nullptr;
    if (tool == nullptr) continue;
    std::string_view rest = text::trim(inner->substr(first_tag));
    if (const std::string close = closing_tag(name); rest.ends_with(close)) {
      rest = text::trim_end(rest.substr(0, rest.size() - close.size()));
    }
    json arguments = json::object();
    for (const auto& field : parse_loose_xml_argument_fields(rest)) {
      arguments[field.name] = coerce_xml_tool_argument_value(*tool, field.name, field.value);
    }
    if (!arguments.empty()) return make_tool_call(ids.next(), tool->function.name, compact_json(arguments));
  }
  for (const std::string_view wrapper : kWrappers) {
    const auto inner = wrapper_inner_text(text, wrapper);
    if (!inner || inner->empty()) continue;
    const auto fields = parse_loose_xml_argument_fields(*inner);
    if (fields.empty()) continue;
    if (const auto matched = match_generic_wrapped_xml_tool_arguments(fields, request.tools)) {
      return make_tool_call(ids.next(), matched->name, matched->arguments);
    }
  }
  return std::optional<models::ChatToolCall>();
}

std::optional<models::ChatToolCall> synthesize_loose_generic_xml_tool_call_from_text(
    std::string_view text, const models::ChatExecutionRequest& request, const CallIdSource& ids) {
  if (tool_choice_is_none(request)) return std::nullopt;
  const auto fields = parse_loose_xml_argument_fields(text);
  if (fields.empty()) return std::nullopt;
  const auto matched = match_generic_wrapped_xml_tool_arguments(fields, request.tools);
  if (!matched) return std::nullopt;
  return make_tool_call(ids.next(), matched->name, matched->arguments);
}

}  // namespace zarn::tool_protocol
