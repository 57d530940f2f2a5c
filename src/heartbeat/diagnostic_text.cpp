/*
 * Turns arbitrary bytes into a short, trimmed, valid UTF-8 string. sanitize_text repairs the input
 * first, because the decoding step relies on well-formed sequences. It then splits the text into
 * code points with their byte offsets, so trimming and the limit work on whole characters and a
 * cut never falls inside a sequence.
 */
#include "src/heartbeat/diagnostic_text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "core/json/utf8.hpp"

namespace zarn::heartbeat {
namespace {

// The code points with the Unicode White_Space property.
constexpr std::array<std::uint32_t, 25> kWhitespace{
    0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
    0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

struct Char {
  std::size_t offset;
  std::size_t length;
  bool whitespace;
};

// Valid UTF-8 only.
std::uint32_t decode(std::string_view sequence) {
  // Going through unsigned char stops bytes from 0x80 up being sign-extended where char is signed.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(sequence[i])); };
  switch (sequence.size()) {
    case 1: return byte(0);
    case 2: return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3: return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default: return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
}

std::vector<Char> characters(std::string_view text) {
  std::vector<Char> chars;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = json::utf8::sequence_length(text.substr(i));
    const std::uint32_t code = decode(text.substr(i, length));
    chars.push_back({i, length, std::find(kWhitespace.begin(), kWhitespace.end(), code) != kWhitespace.end()});
    i += length;
  }
  return chars;
}

}  // namespace

std::string sanitize_text(std::string_view text, std::size_t limit) {
  const std::string valid = json::utf8::to_valid_lossy(text);
  const auto chars = characters(valid);
  const auto first = std::find_if(chars.begin(), chars.end(), [](const Char& c) { return !c.whitespace; });
  // The backward search stops at `first`, so text made only of whitespace gives last == first and
  // a count of 0.
  const auto last = std::find_if(chars.rbegin(), std::make_reverse_iterator(first), [](const Char& c) { return !c.whitespace; }).base();
  const auto count = static_cast<std::size_t>(last - first);
  if (count == 0) return {};
  const auto kept_end = first + static_cast<std::ptrdiff_t>(std::min(count, limit));
  const std::size_t begin_offset = first->offset;
  // kept_end may be one past the last character, which has no offset to read.
  const std::size_t end_offset = kept_end == chars.end() ? valid.size() : kept_end->offset;
  std::string out = valid.substr(begin_offset, end_offset - begin_offset);
  // The dots come on top of the limit: "  abcd " with limit 3 gives "abc...".
  if (count > limit) out += "...";
  return out;
}

}  // namespace zarn::heartbeat
