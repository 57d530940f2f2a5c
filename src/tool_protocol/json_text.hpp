#pragma once
// Reading and writing the JSON that appears in model output. Values nested deeper than
// json::kMaxDepth are refused as unreadable: the dynamic value's writer, comparison and copy
// recurse, and a hostile answer must not be able to exhaust the stack through them.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "src/tool_protocol/outcome.hpp"

namespace zarn::tool_protocol {

// `text` as exactly one JSON value, JSON white space around it allowed; otherwise the
// reader's error text as the ProtocolError's message. Never throws.
Outcome<nlohmann::json> read_json(std::string_view text);

// Whether read_json would succeed, without building the value.
bool reads_as_json(std::string_view text) noexcept;

// Compact JSON (members in the value's key order, no white space). Invalid UTF-8 in strings is
// written as U+FFFD, so this never fails.
std::string compact_json(const nlohmann::json& value);

}  // namespace zarn::tool_protocol
