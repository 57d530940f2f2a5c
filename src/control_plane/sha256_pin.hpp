#pragma once
// src/control_plane: the client side of all control-plane traffic. This file holds the one
// reader of hexadecimal SHA-256 texts (certificate pins, expected artifact digests).

#include <string>
#include <string_view>

namespace zarn::control_plane {

// Blanks, tabs, line breaks and ":" removed, ASCII capitals lowered; the result must be
// exactly 64 hex digits. Throws `Error` ("expected exactly 64 hexadecimal characters" or
// "expected only hexadecimal characters"), without any cause.
std::string normalize_sha256_pin(std::string_view text);

}  // namespace zarn::control_plane
