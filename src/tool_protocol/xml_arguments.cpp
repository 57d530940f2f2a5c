/*
 * Turns XML-like elements in model text into the JSON arguments of an offered tool. A strict or a
 * lenient reader first cuts the text into name and value pairs that own their strings. One of
 * three functions then settles which tool they belong to: the caller's choice, the single tool
 * whose schema covers the names, or the tool that a field names. Values are converted by the
 * declared type of that tool's argument, and the object must pass normalize_tool_arguments before
 * it is returned as compact JSON text. No state is kept between calls, and input that does not fit
 * gives an empty result.
 */
#include "src/tool_protocol/xml_arguments.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include "core/text/text.hpp"
#include "src/tool_protocol/json_text.hpp"
#include "src/tool_protocol/offered_tools.hpp"
#include "src/tool_protocol/text_search.hpp"

namespace zarn::tool_protocol {
namespace {

using nlohmann::json;

// A tag name as the readers accept it: non-empty, not a closing tag, no white space.
bool is_field_name(std::string_view name) noexcept {
  // Refusing white space also refuses tags with attributes: `<path type="x">` is not a field,
  // while `< path >` is, because the readers trim the name first.
  return !name.empty() && !name.starts_with('/') && !contains_unicode_whitespace(name);
}

// "Name" elements that wrongly hold the argument elements, split into the name element and the
// elements after it: `<W>tool<path>a</path></W>` becomes `<W>tool</W><path>a</path>`.
// Nothing when the text holds no such element, so the common case copies nothing.
std::optional<std::string> split_name_wrappers(std::string_view text, std::string_view wrapper) {
  const std::string open = opening_tag(wrapper);
  const std::string close = closing_tag(wrapper);
  if (find_text(text, open) == npos) return std::nullopt;
  std::string out;
  out.reserve(text.size() + close.size());
  std::size_t offset = 0;
  while (true) {
    const std::size_t start = find_text(text, open, offset);
    if (start == npos) break;
    const std::size_t content_begin = start + open.size();
    const std::size_t end = find_text(text, close, content_begin);
    if (end == npos) break;
    const std::string_view content = text.substr(content_begin, end - content_begin);
    // The first "<" from which a closing tag still follows starts the misplaced elements.
    const std::size_t first_tag = content.find('<');
    // Requiring a closer at or after the first "<" tells nested elements from a stray "<" in the
    // name text, which leaves the head empty.
    const std::size_t last_closer = rfind_text(content, "</");
    std::string_view head;
    if (first_tag != std::string_view::npos && last_closer != npos && first_tag <= last_closer) {
      head = text::trim(content.substr(0, first_tag));
      while (head.ends_with('>')) head.remove_suffix(1);
      head = text::trim(head);
    }
    const std::size_t element_end = end + close.size();
    out.append(text.substr(offset, start - offset));
    // An empty head means there is nothing to separate: no nested elements, or no name before
    // them, as in `<name><path>a</path></name>`. The element is then copied unchanged.
    if (head.empty()) {
      out.append(text.substr(start, element_end - start));
    } else {
      out.append(open).append(head).append(close).append(content.substr(first_tag));
    }
    offset = element_end;
  }
  // Keeps what follows the last complete element, including an opening tag that has no closing
  // tag.
  out.append(text.substr(offset));
  return out;
}

// Looks only at the schema's top-level properties. A type that is not a plain string, such as a
// list of types, counts as undeclared, so the value stays text.
const json* declared_type(const models::ChatToolDefinition& tool, std::string_view name) {
  if (!tool.function.parameters) return nullptr;
  const json& schema = tool.function.parameters->get();
  if (!schema.is_object()) return nullptr;
  const auto properties = schema.find("properties");
  if (properties == schema.end() || !properties->is_object()) return nullptr;
  const auto property = properties->find(name);
  if (property == properties->end() || !property->is_object()) return nullptr;
  const auto type = property->find("type");
  if (type == property->end() || !type->is_string()) return nullptr;
  return &*type;
}

// The text without a leading "+", which the readers below do not take themselves; nothing when
// another sign follows it ("+-1" is not a number).
std::optional<std::string_view> without_plus_sign(std::string_view text) noexcept {
  if (!text.starts_with('+')) return text;
  text.remove_prefix(1);
  if (text.starts_with('+') || text.starts_with('-')) return std::nullopt;
  return text;
}

// An optional sign and decimal digits only, within the signed 64-bit range.
std::optional<std::int64_t> parse_integer(std::string_view text) noexcept {
  const auto digits = without_plus_sign(text);
  if (!digits || digits->empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits->data(), digits->data() + digits->size(), value);
  // The reader stops at the first character it cannot use, so the end must be checked as well as
  // the error: "3.0" and "12abc" stop early, and 9223372036854775808 is one past the range.
  if (error != std::errc() || end != digits->data() + digits->size()) return std::nullopt;
  return value;
}

// Decimal notation with an optional sign, fraction and exponent ("42", "-0.5", "+1e3", ".5",
// "2."), finite; no hexadecimal forms, no "inf" or "nan".
std::optional<double> parse_number(std::string_view text) noexcept {
  const auto number = without_plus_sign(text);
  if (!number) return std::nullopt;
  const std::string_view unsigned_part = number->starts_with('-') ? number->substr(1) : *number;
  // std::from_chars reads "inf" and "nan" by itself, so the first character after the sign has to
  // be a digit or a point.
  if (unsigned_part.empty() || !(unsigned_part.front() == '.' || (unsigned_part.front() >= '0' && unsigned_part.front() <= '9'))) {
    return std::nullopt;
  }
  double value = 0;
  const auto [end, error] =
      std::from_chars(number->data(), number->data() + number->size(), value, std::chars_format::general);
  // "0x10" is refused here because reading stops at the "x" after the zero, and "1e999" because it
  // is out of range.
  if (error != std::errc() || end != number->data() + number->size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Fields are assigned in order, so a repeated name keeps its last value: a=1 followed by a=2 gives
// a=2.
json coerced_arguments(const models::ChatToolDefinition& tool, const XmlArgumentFields& fields) {
  json arguments = json::object();
  for (const auto& field : fields) arguments[field.name] = coerce_xml_tool_argument_value(tool, field.name, field.value);
  return arguments;
}

bool declares(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// Each failure returns a fresh empty list, which drops the fields already read. Because a value
// ends at the first closer of its name, `<a><a>x</a></a>` reads "<a>x" and then meets a leftover
// "</a>", so the whole text is refused. An empty element is accepted with an empty value.
XmlArgumentFields parse_xml_argument_fields(std::string_view text) {
  XmlArgumentFields fields;
  std::string_view rest = text::trim(text);
  while (!rest.empty()) {
    if (!rest.starts_with('<') || rest.starts_with("</")) return {};
    const std::size_t tag_end = rest.find('>');
    if (tag_end == std::string_view::npos) return {};
    const std::string_view name = text::trim(rest.substr(1, tag_end - 1));
    if (!is_field_name(name)) return {};
    const std::string close = closing_tag(name);
    const std::size_t end = find_text(rest, close, tag_end + 1);
    if (end == npos) return {};
    fields.push_back({std::string(name), std::string(text::trim(rest.substr(tag_end + 1, end - tag_end - 1)))});
    rest = text::trim_start(rest.substr(end + close.size()));
  }
  return fields;
}

// As an example, `x <a>1</a> y </q> <b>2` gives only a=1: "x" and "y" are passed over, "</q>" is
// skipped, and the unclosed b element ends the reading.
XmlArgumentFields parse_loose_xml_argument_fields(std::string_view text) {
  std::string_view rest = text::trim(text);
  std::string unnested;
  for (const std::string_view wrapper : {std::string_view("tool_name"), std::string_view("name")}) {
    if (auto split = split_name_wrappers(rest, wrapper)) {
      // On the second pass rest may view unnested itself. The split has already produced its own
      // string by now, and rest must be pointed at the new text before it is read again.
      unnested = std::move(*split);
      rest = unnested;
    }
  }
  rest = text::trim(rest);
  XmlArgumentFields fields;
  while (true) {
    const std::size_t open = rest.find('<');
    if (open == std::string_view::npos) return fields;
    if (rest.substr(open).starts_with("</")) {
      // Dropping just the "</" is enough, since the remainder of the tag is then passed over as
      // text before the next "<".
      rest.remove_prefix(open + 2);
      continue;
    }
    const std::size_t tag_end = rest.find('>', open);
    if (tag_end == std::string_view::npos) return fields;
    const std::string_view name = text::trim(rest.substr(open + 1, tag_end - open - 1));
    if (!is_field_name(name)) return fields;
    const std::string close = closing_tag(name);
    const std::size_t end = find_text(rest, close, tag_end + 1);
    if (end == npos) return fields;
    fields.push_back({std::string(name), std::string(text::trim(rest.substr(tag_end + 1, end - tag_end - 1)))});
    rest.remove_prefix(end + close.size());
  }
}

// An empty attribute gives an empty string rather than nothing, and invoke_parameters depends on
// the difference: without the attribute it resumes right after the opening tag, with an empty name
// it skips the whole parameter.
std::optional<std::string> extract_xml_attribute_value(std::string_view tag) {
  constexpr std::string_view kAttribute = "name=\"";
  const std::size_t at = tag.find(kAttribute);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t begin = at + kAttribute.size();
  const std::size_t end = tag.find('"', begin);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(text::trim(tag.substr(begin, end - begin)));
}

json coerce_xml_tool_argument_value(const models::ChatToolDefinition& tool, std::string_view name,
                                    std::string_view value) {
  if (const json* type = declared_type(tool, name)) {
    // The reference access needs a JSON string, which declared_type guarantees.
    const std::string& kind = type->get_ref<const std::string&>();
    if (kind == "number") {
      // A value that does not parse falls through to the string at the end instead of failing, so
      // "abc" for a number stays "abc". A whole number such as "42" is stored here as floating
      // point.
      if (const auto number = parse_number(value)) return *number;
    } else if (kind == "integer") {
      if (const auto integer = parse_integer(value)) return *integer;
    } else if (kind == "boolean") {
      // Exact match: "True" or "1" stays a string.
      if (value == "true") return true;
      if (value == "false") return false;
    }
  }
  return std::string(value);
}

std::optional<std::string> build_specific_xml_tool_arguments(const models::ChatToolDefinition& tool,
                                                             const XmlArgumentFields& fields) {
  if (fields.empty()) return std::nullopt;
  // This lone field commits to the JSON reading: if its value is not an object, the result is
  // nothing, with no attempt to treat the field as an ordinary argument. The object's values keep
  // their JSON types and are not coerced.
  if (fields.size() == 1 && fields.front().name == "actual_parameter_name") {
    const auto read = read_json(text::trim(fields.front().value));
    if (!read.ok() || !read.value().is_object()) return std::nullopt;
    const auto normalized = normalize_tool_arguments(tool.function, read.value());
    if (!normalized) return std::nullopt;
    return compact_json(*normalized);
  }
  const auto names = schema_argument_names(tool.function);
  // A tool without declared names accepts any field here, while one undeclared name is enough to
  // refuse the whole list for a tool that has them.
  if (!names.empty()) {
    for (const auto& field : fields) {
      if (!declares(names, field.name)) return std::nullopt;
    }
  }
  const json arguments = coerced_arguments(tool, fields);
  if (arguments.empty()) return std::nullopt;
  const auto normalized = normalize_tool_arguments(tool.function, arguments);
  if (!normalized) return std::nullopt;
  return compact_json(*normalized);
}

std::optional<ParsedToolCall> match_wrapped_xml_tool_arguments(const XmlArgumentFields& fields,
                                                               std::span<const models::ChatToolDefinition> tools) {
  // Needed because all_of is true for an empty list, which would let a lone tool with declared
  // arguments match no fields at all.
  if (fields.empty()) return std::nullopt;
  const models::ChatToolDefinition* match = nullptr;
  for (const auto& tool : tools) {
    const auto names = schema_argument_names(tool.function);
    if (names.empty()) continue;
    // Only coverage counts, not whether a tool's arguments are complete. If one tool declares path
    // and another path and content, a lone path field fits both and gives nothing, while path with
    // content selects the second.
    const bool covers = std::all_of(fields.begin(), fields.end(), [&](const auto& f) { return declares(names, f.name); });
    if (!covers) continue;
    if (match != nullptr) return std::nullopt;  // the match must be unique
    match = &tool;
  }
  if (match == nullptr) return std::nullopt;
  const auto normalized = normalize_tool_arguments(match->function, coerced_arguments(*match, fields));
  if (!normalized) return std::nullopt;
  return ParsedToolCall{match->function.name, compact_json(*normalized)};
}

std::optional<ParsedToolCall> match_generic_wrapped_xml_tool_arguments(const XmlArgumentFields& fields,
                                                                       std::span<const models::ChatToolDefinition> tools) {
  const auto is_name_field = [](const XmlArgumentField& f) { return f.name == "name" || f.name == "tool_name"; };
  // The first name field in text order decides; if it is empty or names no offered tool, later
  // ones are not tried.
  const auto named = std::find_if(fields.begin(), fields.end(), is_name_field);
  if (named == fields.end()) return std::nullopt;
  const std::string_view tool_name = text::trim(named->value);
  if (tool_name.empty()) return std::nullopt;
  const auto* tool = find_offered_tool(tools, tool_name);
  if (tool == nullptr) return std::nullopt;
  json arguments = json::object();
  for (const auto& field : fields) {
    // Every name field is left out of the arguments, not just the one that chose the tool. Other
    // names are not compared with the schema here, unlike in the two functions above.
    if (!is_name_field(field)) arguments[field.name] = coerce_xml_tool_argument_value(*tool, field.name, field.value);
  }
  // A name with no further fields is not taken as a call.
  if (arguments.empty()) return std::nullopt;
  const auto normalized = normalize_tool_arguments(tool->function, arguments);
  if (!normalized) return std::nullopt;
  return ParsedToolCall{tool->function.name, compact_json(*normalized)};
}

}  // namespace zarn::tool_protocol
