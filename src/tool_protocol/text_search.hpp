#pragma once
// Substring searches over model output that stay linear whatever the text holds. A needle built
// from the model's own text (a tag name, a marker header) can be long and self-similar, where
// the library's find and rfind degrade to the product of both lengths.

#include <cstddef>
#include <string>
#include <string_view>

namespace zarn::tool_protocol {

inline constexpr std::size_t npos = std::string_view::npos;

// First occurrence of `needle` in `haystack` at or after `from`; npos when none.
std::size_t find_text(std::string_view haystack, std::string_view needle, std::size_t from = 0) noexcept;

// Start of the last occurrence of `needle` that lies wholly in `haystack`; npos when none.
std::size_t rfind_text(std::string_view haystack, std::string_view needle) noexcept;

// "<{}>" and "</{}>" filled with `name`.
std::string opening_tag(std::string_view name);
std::string closing_tag(std::string_view name);

// Space, tab, line feed or carriage return: the white space JSON allows between tokens.
constexpr bool is_json_whitespace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether the text holds a Unicode white-space character anywhere.
bool contains_unicode_whitespace(std::string_view text) noexcept;

}  // namespace zarn::tool_protocol
