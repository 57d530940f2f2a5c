/*
 * Changes and compares ASCII case, tests words, splits text and parses bounded numbers, all
 * independent of the locale. The splitters return views into the caller's text, which must outlive
 * them. split_lines calls next_line until nothing is left, so both treat line ends alike.
 */
#include <algorithm>
#include <utility>

#include "core/text/text.hpp"

namespace zarn::text {
namespace {

// Bytes of 0x80 and above pass unchanged, so multi-byte UTF-8 characters survive the case
// functions.
constexpr char lower_ascii(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char upper_ascii(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), lower_ascii);
  return out;
}

std::string ascii_uppercase(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), upper_ascii);
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  return std::ranges::equal(a, b, [](char x, char y) { return lower_ascii(x) == lower_ascii(y); });
}

bool is_plain_identifier(std::string_view text) noexcept {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; });
}

bool is_one_of(std::string_view text, std::span<const std::string_view> words) noexcept {
  return std::ranges::find(words, text) != words.end();
}

// An empty prefix matches any text; an empty list matches none.
bool starts_with_any(std::string_view text, std::span<const std::string_view> prefixes) noexcept {
  return std::ranges::any_of(prefixes, [&](std::string_view prefix) { return text.starts_with(prefix); });
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (const auto line = next_line(text)) lines.push_back(*line);
  return lines;
}

std::optional<std::string_view> next_line(std::string_view& rest) noexcept {
  if (rest.empty()) return std::nullopt;
  const std::size_t end = rest.find('\n');
  // A last line without a newline keeps a trailing carriage return. Emptying the rest makes the
  // next call return none, so "a\n" is one line, not two.
  if (end == std::string_view::npos) return std::exchange(rest, std::string_view());
  std::string_view line = rest.substr(0, end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  rest.remove_prefix(end + 1);
  return line;
}

// Empty pieces are kept: ",a," gives "", "a" and "", and an empty text gives one empty piece.
std::vector<std::string_view> split_any(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find_first_of(separators, start);
    if (end == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so nothing wraps. With max 255, "256" reaches value 25 and digit
    // 6, and (255 - 6) / 10 = 24 refuses it; "255" passes, as (255 - 5) / 10 = 25. The first test
    // keeps max - digit from wrapping below zero.
    if (digit > max || value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace zarn::text
