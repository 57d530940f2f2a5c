#pragma once
// The tool-protocol object (a JSON object with "content" and "tool_calls") as models actually
// write it: bare, inside a code fence, or wrapped in prose; and the tests that decide whether
// a JSON object is shaped like a tool-protocol answer at all. Pure text functions.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::tool_protocol {

// The trimmed text, or nothing when it is empty or only a bare fence remnant: one, three or four
// backticks, or exactly "sh", "json", "bash" or "shell". No fence is removed here.
std::optional<std::string_view> normalize_tool_protocol_content(std::string_view text);

// Drops one code fence; returns the text when it reads as one JSON value, else the compact form
// of the last embedded object that looks like a tool-protocol object, else the fence-stripped text.
// Also used on embedding output and on the audit models' JSON replies.
std::string normalize_json_like_output(std::string_view text);

// The tool-protocol object of a text: the whole trimmed text, else the last fenced block, else the
// last protocol-shaped object embedded anywhere (as written). Nothing when there is none.
std::optional<std::string_view> extract_tool_protocol_json_candidate(std::string_view text);

// The candidate with the object it reads as, for a caller that goes on to read it anyway.
struct ToolProtocolCandidate {
  std::string_view text;
  nlohmann::json object;
};
std::optional<ToolProtocolCandidate> extract_tool_protocol_json_candidate_object(std::string_view text);

// The trimmed text reads as one JSON object that looks like a tool-protocol object.
bool looks_like_tool_protocol_json_candidate(std::string_view text);

// See ProtocolKeyFacts::looks_like_tool_protocol; false for anything but an object.
bool looks_like_tool_protocol_json_object(const nlohmann::json& object);

// The whole JSON object at the start of the text (after leading white space), as written, when
// the text starts with "{" and the part up to its balancing "}" reads as an object.
std::optional<std::string_view> extract_leading_json_object(std::string_view text);

}  // namespace zarn::tool_protocol
