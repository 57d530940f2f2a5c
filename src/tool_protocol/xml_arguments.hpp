#pragma once
// Arguments written as XML-like elements (a path element holding a file path, say), as the
// tagged and XML-like tool-call forms share them: a strict and a lenient reader of such fields,
// the reader of a "name" attribute, the conversion of a text value into the type the tool's
// schema declares, and three ways of turning fields into the arguments of an offered tool.

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/chat.hpp"
#include "src/tool_protocol/tool_call_values.hpp"

namespace zarn::tool_protocol {

struct XmlArgumentField {
  std::string name;
  std::string value;
  bool operator==(const XmlArgumentField&) const = default;
};
using XmlArgumentFields = std::vector<XmlArgumentField>;

// The trimmed text must be nothing but elements `<name>value</name>` separated by white space;
// anything else gives no fields at all. A value runs to the first closing tag of its name.
XmlArgumentFields parse_xml_argument_fields(std::string_view text);

// Lenient: a name element that wrongly holds the argument elements is split first; text between
// elements and stray closing tags are skipped; a malformed element ends the reading but keeps
// the fields read before it.
XmlArgumentFields parse_loose_xml_argument_fields(std::string_view text);

// The value of the first `name="..."` in a tag's text (a plain substring match, double quotes
// only), trimmed.
std::optional<std::string> extract_xml_attribute_value(std::string_view tag);

// The value as the JSON type the tool's schema gives the argument ("number", "integer",
// "boolean"), else as a JSON string.
nlohmann::json coerce_xml_tool_argument_value(const models::ChatToolDefinition& tool, std::string_view name,
                                              std::string_view value);

// Arguments for a tool already chosen: every field must be a declared argument (when the tool
// declares any), or the single field "actual_parameter_name" must hold a JSON object of them.
std::optional<std::string> build_specific_xml_tool_arguments(const models::ChatToolDefinition& tool,
                                                             const XmlArgumentFields& fields);

// The one offered tool whose declared arguments cover every field name, with the arguments.
std::optional<ParsedToolCall> match_wrapped_xml_tool_arguments(const XmlArgumentFields& fields,
                                                               std::span<const models::ChatToolDefinition> tools);

// The tool a "name" or "tool_name" field names, with the other fields as its arguments.
std::optional<ParsedToolCall> match_generic_wrapped_xml_tool_arguments(const XmlArgumentFields& fields,
                                                                       std::span<const models::ChatToolDefinition> tools);

}  // namespace zarn::tool_protocol
