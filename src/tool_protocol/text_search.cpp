#include "src/tool_protocol/text_search.hpp"

#include <cstring>
#include <vector>

#include "core/json/utf8.hpp"
#include "core/text/text.hpp"

namespace zarn::tool_protocol {
namespace {

// Below this length the library search costs at most this many comparisons per byte.
constexpr std::size_t kShortNeedle = 16;

constexpr bool is_word_byte(char c) noexcept { return text::is_ascii_alnum(c) || c == ' '; }

// Knuth-Morris-Pratt over an indexable view, so one routine serves both directions.
template <class HaystackAt, class NeedleAt>
std::size_t kmp_search(std::size_t haystack_size, HaystackAt haystack_at, std::size_t needle_size, NeedleAt needle_at) {
  std::vector<std::size_t> border(needle_size, 0);
  for (std::size_t i = 1, k = 0; i < needle_size; ++i) {
    while (k > 0 && needle_at(i) != needle_at(k)) k = border[k - 1];
    if (needle_at(i) == needle_at(k)) ++k;
    border[i] = k;
  }
  for (std::size_t i = 0, k = 0; i < haystack_size; ++i) {
    while (k > 0 && haystack_at(i) != needle_at(k)) k = border[k - 1];
    if (haystack_at(i) == needle_at(k)) ++k;
    if (k == needle_size) return i + 1 - needle_size;
  }
  return npos;
}

// The byte of a short needle to scan for: the first one that is not a letter, digit or space
// (the needles here are tags and markers, punctuation beside words, and prose holds far fewer
// of those), else the first byte.
std::size_t anchor_of(std::string_view needle) noexcept {
  for (std::size_t i = 0; i < needle.size(); ++i) {
    if (!is_word_byte(needle[i])) return i;
  }
  return 0;
}

// Whether `needle` occurs at `at`; the last byte is checked first, which rejects most near
// misses at the anchor without a call.
bool occurs_at(std::string_view haystack, std::size_t at, std::string_view needle) noexcept {
  return haystack[at + needle.size() - 1] == needle.back() &&
         std::memcmp(haystack.data() + at, needle.data(), needle.size()) == 0;
}

}  // namespace

std::size_t find_text(std::string_view haystack, std::string_view needle, std::size_t from) noexcept {
  if (from > haystack.size()) return npos;
  if (needle.empty()) return from;
  if (needle.size() > haystack.size() - from) return npos;
  if (needle.size() <= kShortNeedle) {
    // Jumping between occurrences of one needle byte beats comparing at every position.
    const std::size_t anchor = anchor_of(needle);
    const std::size_t last_start = haystack.size() - needle.size();
    for (std::size_t start = from; start <= last_start;) {
      const void* hit = std::memchr(haystack.data() + start + anchor, needle[anchor], last_start - start + 1);
      if (hit == nullptr) return npos;
      const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - haystack.data()) - anchor;
      if (occurs_at(haystack, at, needle)) return at;
      start = at + 1;
    }
    return npos;
  }
  const std::string_view rest = haystack.substr(from);
  try {
    const std::size_t at = kmp_search(
        rest.size(), [&](std::size_t i) { return rest[i]; }, needle.size(), [&](std::size_t i) { return needle[i]; });
    return at == npos ? npos : from + at;
  } catch (...) {  // the border table could not be allocated
    return npos;
  }
}

std::size_t rfind_text(std::string_view haystack, std::string_view needle) noexcept {
  if (needle.size() > haystack.size()) return npos;
  if (needle.empty()) return haystack.size();
  if (needle.size() <= kShortNeedle) {
    const std::size_t anchor = anchor_of(needle);
    std::size_t limit = haystack.size() - needle.size() + 1;  // candidate starts lie below this
    while (limit > 0) {
      const void* hit = memrchr(haystack.data() + anchor, needle[anchor], limit);
      if (hit == nullptr) return npos;
      const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - haystack.data()) - anchor;
      if (occurs_at(haystack, at, needle)) return at;
      limit = at;
    }
    return npos;
  }
  // The last occurrence is the first one of the reversed needle in the reversed haystack.
  const std::size_t h = haystack.size();
  const std::size_t n = needle.size();
  try {
    const std::size_t at = kmp_search(
        h, [&](std::size_t i) { return haystack[h - 1 - i]; }, n, [&](std::size_t i) { return needle[n - 1 - i]; });
    return at == npos ? npos : h - at - n;
  } catch (...) {
    return npos;
  }
}

std::string opening_tag(std::string_view name) {
  std::string tag;
  tag.reserve(name.size() + 2);
  tag += '<';
  tag += name;
  tag += '>';
  return tag;
}

std::string closing_tag(std::string_view name) {
  std::string tag;
  tag.reserve(name.size() + 3);
  tag += "</";
  tag += name;
  tag += '>';
  return tag;
}

bool contains_unicode_whitespace(std::string_view text) noexcept {
  while (!text.empty()) {
    const auto [code, length] = zarn::json::utf8::decode(text);
    if (text::is_unicode_whitespace(code)) return true;
    text.remove_prefix(length);
  }
  return false;
}

}  // namespace zarn::tool_protocol
