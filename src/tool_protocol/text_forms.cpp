#include "src/tool_protocol/text_forms.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_set>

#include "core/text/text.hpp"
#include "src/tool_protocol/function_style.hpp"
#include "src/tool_protocol/json_text.hpp"
#include "src/tool_protocol/offered_tools.hpp"
#include "src/tool_protocol/prose_calls.hpp"
#include "src/tool_protocol/protocol_json.hpp"
#include "src/tool_protocol/tagged_forms.hpp"
#include "src/tool_protocol/text_search.hpp"
#include "src/tool_protocol/tool_call_values.hpp"
#include "src/tool_protocol/xml_forms.hpp"

namespace zarn::tool_protocol {
namespace {

using Calls = std::vector<models::ChatToolCall>;

Calls one_call(models::ChatToolCall call) {
  Calls calls;
  calls.push_back(std::move(call));
  return calls;
}

// A function-style candidate as a call, unless the tool choice rules tools out.
std::optional<models::ChatToolCall> function_style_call(const std::optional<FunctionStyleInvocation>& invocation,
                                                        const models::ChatExecutionRequest& request,
                                                        const CallIdSource& ids) {
  if (!invocation || tool_choice_is_none(request)) return std::nullopt;
  return make_tool_call(ids.next(), invocation->name, invocation->arguments);
}

// The objects separated by commas after "<tool_calls ...>", up to its closing tag (or that of a
// "<tool_call>"), as one array; nothing when the element does not hold such a list.
std::optional<nlohmann::json> tool_calls_list(std::string_view trimmed) {
  const std::size_t element = find_text(trimmed, "<tool_calls");
  if (element == npos) return std::nullopt;
  const std::size_t tag_end = trimmed.find('>', element);
  if (tag_end == std::string_view::npos) return std::nullopt;
  std::string_view body = text::trim(trimmed.substr(tag_end + 1));
  std::size_t close = find_text(body, "</tool_calls>");
  if (close == npos) close = find_text(body, "</tool_call>");
  if (close != npos) body = text::trim(body.substr(0, close));
  if (!body.starts_with('{')) return std::nullopt;
  while (body.ends_with(']')) body.remove_suffix(1);
  body = text::trim(body);

  std::string list;
  list.reserve(body.size() + 2);
  list += '[';
  list += body;
  list += ']';
  auto entries = read_json(list);
  if (!entries.ok() || !entries.value().is_array()) return std::nullopt;
  return std::move(entries).value();
}

// The objects of the "<tool_call>" elements of the text, one each, as one array: the form many
// chat templates teach. Text between the elements is passed over; the last element may stop
// without its closing tag, as a generation cut at a stop word does. Nothing unless every element
// holds exactly one JSON object; the object is found by its braces, so a closing tag written
// inside one of its strings does not cut it.
std::optional<nlohmann::json> tool_call_elements(std::string_view trimmed) {
  constexpr std::string_view kOpen = "<tool_call>";
  constexpr std::string_view kClose = "</tool_call>";
  nlohmann::json entries = nlohmann::json::array();
  for (std::size_t open = find_text(trimmed, kOpen); open != npos;) {
    const std::string_view body = trimmed.substr(open + kOpen.size());
    const auto object = extract_leading_json_object(body);
    if (!object) return std::nullopt;
    const std::string_view after = text::trim_start(body.substr(object->data() + object->size() - body.data()));
    if (!after.empty() && !after.starts_with(kClose)) return std::nullopt;
    auto entry = read_json(*object);
    if (!entry.ok()) return std::nullopt;
    entries.push_back(std::move(entry).value());
    if (after.empty()) break;
    open = find_text(trimmed, kOpen, static_cast<std::size_t>(after.data() - trimmed.data()) + kClose.size());
  }
  if (entries.empty()) return std::nullopt;
  return entries;
}

// Each entry read as a call value; an entry naming a tool that is not offered is dropped, an
// entry the reader refuses is the error.
Outcome<Calls> calls_from_entries(const nlohmann::json& entries, const models::ChatExecutionRequest& request,
                                  const CallIdSource& ids) {
  std::unordered_set<std::string_view> offered;
  for (const auto& tool : request.tools) offered.insert(tool.function.name);
  Calls calls;
  for (const auto& entry : entries) {
    auto parsed = parse_tool_call_value_with_allowed_tools(entry, request.tools);
    if (!parsed.ok()) return parsed.error();
    if (!offered.contains(parsed.value().name)) continue;
    calls.push_back(make_tool_call(ids.next(), std::move(parsed.value().name), std::move(parsed.value().arguments)));
  }
  return calls;
}

}  // namespace

Outcome<Calls> synthesize_tool_calls_from_json_array_element(std::string_view text,
                                                            const models::ChatExecutionRequest& request,
                                                            const CallIdSource& ids) {
  const std::string_view trimmed = text::trim(text);
  if (const auto listed = tool_calls_list(trimmed)) {
    auto calls = calls_from_entries(*listed, request, ids);
    if (!calls.ok() || !calls.value().empty()) return calls;
  }
  if (const auto elements = tool_call_elements(trimmed)) return calls_from_entries(*elements, request, ids);
  return Calls{};
}

Outcome<Calls> synthesize_tool_calls_from_text(std::string_view text, const models::ChatExecutionRequest& request,
                                               const ParseServices& services) {
  const CallIdSource& ids = services.ids;

  auto tagged = synthesize_tagged_tool_call_from_text(text, request, ids);
  if (!tagged.ok()) return tagged.error();
  if (tagged.value()) return one_call(std::move(*tagged.value()));

  auto listed = synthesize_tool_calls_from_json_array_element(text, request, ids);
  if (!listed.ok() || !listed.value().empty()) return listed;

  if (auto invoked = synthesize_invoke_xml_tool_calls_from_text(text, request, ids); !invoked.empty()) return invoked;
  if (auto direct = synthesize_direct_xml_tool_calls_from_text(text, request, ids); !direct.empty()) return direct;

  auto wrapped = synthesize_generic_wrapped_xml_tool_call_from_text(text, request, ids);
  if (!wrapped.ok()) return wrapped.error();
  if (wrapped.value()) return one_call(std::move(*wrapped.value()));
  if (auto loose = synthesize_loose_generic_xml_tool_call_from_text(text, request, ids)) return one_call(std::move(*loose));

  if (auto call = function_style_call(extract_function_style_tool_call_candidate(text, request.tools), request, ids)) {
    return one_call(std::move(*call));
  }
  if (auto call = function_style_call(extract_fenced_function_style_tool_call_candidate(text, request.tools), request, ids)) {
    return one_call(std::move(*call));
  }
  if (auto write = synthesize_write_tool_call_from_text(text, request, ids, services.path_exists)) {
    return one_call(std::move(*write));
  }
  if (auto shell = synthesize_auto_tool_call_from_text(text, request, ids)) return one_call(std::move(*shell));
  return Calls{};
}

}  // namespace zarn::tool_protocol
