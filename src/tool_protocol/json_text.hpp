#pragma once
// Reading and writing the JSON that appears in model output. Values nested deeper than
// json::kMaxDepth are refused as unreadable: the dynamic value's writer, comparison and copy
// recurse, and a hostile answer must not be able to exhaust the stack through them.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "src/tool_protocol/outcome.hpp"

namespace zarn::tool_protocol {

// `text` as exactly one JSON value, JSON white space around it allowed; otherwise the
// reader's error text as the ProtocolError's message. Never throws.
Outcome<nlohmann::json> read_json(std::string_view text);

// Whether read_json would succeed, without building the value.
bool reads_as_json(std::string_view text) noexcept;

// Follows the strings of JSON-like text one byte at a time, the way the brace-counting rules
// read it: a double quote opens and closes a string, and inside one a backslash escapes the
// next byte. Nothing else of JSON is checked.
class JsonStringTracker {
 public:
  // Reads the next byte; true when it stands outside every string and is not a quote.
  constexpr bool structural(char c) noexcept {
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      return false;
    }
    if (c == '"') {
      in_string_ = true;
      return false;
    }
    return true;
  }

 private:
  bool in_string_ = false;
  bool escaped_ = false;
};

// The position of the `closer` that balances the `opener` at `text[open]`, openers and closers
// inside strings not counted; nothing when the text ends first.
std::optional<std::size_t> balanced_close(std::string_view text, std::size_t open, char opener, char closer) noexcept;

// Compact JSON (members in the value's key order, no white space). Invalid UTF-8 in strings is
// written as U+FFFD, so this never fails.
std::string compact_json(const nlohmann::json& value);

}  // namespace zarn::tool_protocol
