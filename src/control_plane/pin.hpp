#pragma once

#include <string>
#include <string_view>

namespace zarn::control_plane {

// The one parser of hexadecimal SHA-256 texts (certificate pins, artifact digests): tabs, line
// feeds, form feeds, carriage returns, blanks and ":" are removed, ASCII capitals lowered, and
// exactly 64 hexadecimal digits must remain. Throws zarn::Error with "expected exactly 64
// hexadecimal characters" or "expected only hexadecimal characters".
std::string normalize_sha256_pin(std::string_view text);

}  // namespace zarn::control_plane
