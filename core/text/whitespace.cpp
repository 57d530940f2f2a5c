/*
 * Trims and splits UTF-8 text at Unicode white space, with an ASCII-only trim beside it. The
 * results are views into the caller's text, which must outlive them. Characters are decoded by
 * json::utf8; an invalid sequence at either end stops the Unicode trims, so its bytes stay in the
 * result.
 */
#include <algorithm>

#include "core/json/utf8.hpp"
#include "core/text/text.hpp"

namespace zarn::text {
namespace {

// Scalar value of the UTF-8 sequence that ends at `end` (exclusive), with its length; an
// invalid tail reads as a non-space so that trimming leaves it alone.
json::utf8::Decoded decode_last(std::string_view text) noexcept {
  const std::size_t lookback = std::min<std::size_t>(4, text.size());
  // Shortest tail first: for U+3000, bytes E3 80 80, the tails 80 and 80 80 start in mid-character
  // and do not match; length 3 does.
  for (std::size_t length = 1; length <= lookback; ++length) {
    const std::string_view tail = text.substr(text.size() - length);
    if (json::utf8::sequence_length(tail) == length) return json::utf8::decode(tail);
  }
  return {0xFFFD, 1};
}

constexpr bool is_ascii_whitespace(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

bool is_unicode_whitespace(std::uint32_t code) noexcept {
  // U+200B, the zero-width space, is not in the set.
  return (code >= 0x09 && code <= 0x0D) || code == 0x20 || code == 0x85 || code == 0xA0 || code == 0x1680 ||
         (code >= 0x2000 && code <= 0x200A) || code == 0x2028 || code == 0x2029 || code == 0x202F ||
         code == 0x205F || code == 0x3000;
}

std::string_view trim_start(std::string_view text) noexcept {
  while (!text.empty()) {
    if (json::utf8::sequence_length(text) == 0) break;
    const auto [code, length] = json::utf8::decode(text);
    if (!is_unicode_whitespace(code)) break;
    text.remove_prefix(length);
  }
  return text;
}

std::string_view trim_end(std::string_view text) noexcept {
  while (!text.empty()) {
    const auto [code, length] = decode_last(text);
    if (!is_unicode_whitespace(code)) break;
    text.remove_suffix(length);
  }
  return text;
}

std::string_view trim(std::string_view text) noexcept { return trim_end(trim_start(text)); }

std::string_view trim_ascii(std::string_view text) noexcept {
  while (!text.empty() && is_ascii_whitespace(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_whitespace(text.back())) text.remove_suffix(1);
  return text;
}

// Runs of separators give no empty words: "a, b" with "," yields "a" and "b". Only ASCII
// separators take effect, because the lookup compares a single byte.
std::vector<std::string_view> split_words(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto [code, length] = json::utf8::decode(text.substr(at));
    const bool cut = is_unicode_whitespace(code) || (code < 0x80 && separators.find(text[at]) != std::string_view::npos);
    if (cut) {
      if (at > start) words.push_back(text.substr(start, at - start));
      start = at + length;
    }
    // The loop ends only because each decode reports a length of at least 1, also for invalid
    // bytes.
    at += length;
  }
  if (at > start) words.push_back(text.substr(start, at - start));
  return words;
}

}  // namespace zarn::text
