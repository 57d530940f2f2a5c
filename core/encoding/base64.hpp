#pragma once
// core/encoding: binary-to-text encodings of the wire (standard base64 with padding, RFC 4648
// section 4) for keys, signatures and artifacts.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::encoding {

// Standard alphabet (A-Z a-z 0-9 + /), "=" padding to a multiple of four characters.
std::string encode_base64(std::span<const std::uint8_t> bytes);
std::string encode_base64(std::string_view bytes);

// Accepts only the text `encode_base64` would write: a multiple of four characters from the
// standard alphabet, padding present and correct, unused bits zero, no white space. Throws
// `Error` naming the offset of the first bad character, never echoing the text (it may be a
// key). The result's capacity is exactly its size, so a secret is never left behind in a
// buffer that was grown and released.
std::vector<std::uint8_t> decode_base64(std::string_view text);

}  // namespace zarn::encoding
