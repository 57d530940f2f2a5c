#pragma once
// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zarn::json::utf8 {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of `text`, or 0 when it is not one.
std::size_t sequence_length(std::string_view text) noexcept;

// For text that does not start with a valid sequence: how many bytes one U+FFFD replaces
// (the longest prefix that could still have begun a valid sequence, at least 1).
std::size_t invalid_prefix_length(std::string_view text) noexcept;

bool is_valid(std::string_view text) noexcept;

// One scalar value read from the start of non-empty `text`: the code and the bytes it took. Invalid
// input yields U+FFFD over `invalid_prefix_length` bytes, so a scan always moves forward.
struct Decoded {
  std::uint32_t code;
  std::size_t length;
};
Decoded decode(std::string_view text) noexcept;

// Appends the UTF-8 form of a scalar value (never a surrogate).
void append(std::string& out, std::uint32_t code);

// `text` with every invalid sequence replaced by U+FFFD.
std::string to_valid_lossy(std::string_view text);

}  // namespace zarn::json::utf8
