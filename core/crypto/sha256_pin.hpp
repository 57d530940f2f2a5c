#pragma once
// The one reader of hexadecimal SHA-256 texts: control-plane certificate pins and the expected
// digests of staged model artifacts.

#include <string>
#include <string_view>

namespace zarn::crypto {

// Blanks, tabs, line breaks and ":" removed, ASCII capitals lowered; the result must be
// exactly 64 hex digits. Throws `Error` ("expected exactly 64 hexadecimal characters" or
// "expected only hexadecimal characters"), without any cause.
std::string normalize_sha256_pin(std::string_view text);

}  // namespace zarn::crypto
