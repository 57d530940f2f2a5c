#pragma once
// The one clean-up every text stored in the diagnostics registry goes through, so that
// issues and events stay small in the status file and in every heartbeat.

#include <cstddef>
#include <string>
#include <string_view>

namespace zarn::status {

// `text` trimmed of Unicode whitespace at both ends and cut to its first `limit` characters
// (Unicode scalar values), with "..." appended when it was cut. Invalid UTF-8 is replaced
// by U+FFFD first, each replacement counting as one character.
std::string sanitize_text(std::string_view text, std::size_t limit);

}  // namespace zarn::status
