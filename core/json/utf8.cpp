/*
 * Checks, decodes and encodes UTF-8 one sequence at a time. lead_rule maps a first byte to the
 * sequence length and the range allowed for the second byte, and matching_prefix counts how many
 * bytes obey that rule. Validation, decoding and lossy repair all build on these two, so they
 * agree on what is valid and on how many bytes a bad sequence covers.
 */
#include "core/json/utf8.hpp"

namespace zarn::json::utf8 {
namespace {

struct LeadRule {
  std::size_t length;       // 0: not a lead byte
  unsigned char low, high;  // allowed range of the second byte
};

// The second-byte range is what excludes overlong forms, surrogates and too large codes; later
// bytes are always 0x80 to 0xBF. 0xC0 and 0xC1 get no rule because they could encode just values
// below 0x80.
constexpr LeadRule lead_rule(unsigned char b0) noexcept {
  if (b0 >= 0xC2 && b0 <= 0xDF) return {2, 0x80, 0xBF};
  if (b0 == 0xE0) return {3, 0xA0, 0xBF};  // no overlong forms
  if (b0 == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (b0 >= 0xE1 && b0 <= 0xEF) return {3, 0x80, 0xBF};
  // F0 90 80 80 is U+10000, the first code that needs four bytes; a smaller second byte would be
  // overlong.
  if (b0 == 0xF0) return {4, 0x90, 0xBF};
  if (b0 >= 0xF1 && b0 <= 0xF3) return {4, 0x80, 0xBF};
  if (b0 == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};
}

// How many bytes of `text` (at most the rule's length) follow the rule.
std::size_t matching_prefix(std::string_view text, const LeadRule& rule) noexcept {
  // Starts at 1 because the lead byte was already accepted when the rule was chosen, so the result
  // is at least 1.
  std::size_t i = 1;
  for (; i < rule.length && i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    const unsigned char lo = i == 1 ? rule.low : 0x80;
    const unsigned char hi = i == 1 ? rule.high : 0xBF;
    if (b < lo || b > hi) break;
  }
  return i;
}

}  // namespace

std::size_t sequence_length(std::string_view text) noexcept {
  if (text.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return 1;
  const LeadRule rule = lead_rule(b0);
  if (rule.length == 0) return 0;
  // A cut-off sequence counts as invalid: E2 82 AC gives 3, but E2 82 alone matches 2 of 3 bytes
  // and gives 0.
  return matching_prefix(text, rule) == rule.length ? rule.length : 0;
}

// Needs non-empty text, since it reads text[0] unchecked. E2 82 41 gives 2 and leaves the 41 to be
// read on its own; FF gives 1.
std::size_t invalid_prefix_length(std::string_view text) noexcept {
  const LeadRule rule = lead_rule(static_cast<unsigned char>(text[0]));
  return rule.length == 0 ? 1 : matching_prefix(text, rule);
}

bool is_valid(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = sequence_length(text.substr(i));
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// Splits the code into six-bit groups behind a length-marking lead byte: 0x20AC becomes E2 82 AC.
// Surrogates are not checked here.
void append(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

Decoded decode(std::string_view text) noexcept {
  const std::size_t length = sequence_length(text);
  if (length == 0) return {0xFFFD, invalid_prefix_length(text)};
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (length == 1) return {b0, 1};
  // Indexed by sequence length, it strips the length marker from the lead byte. For E2 82 AC: 0x2,
  // then 0x82, then 0x20AC.
  static constexpr unsigned char kLeadMask[] = {0, 0, 0x1F, 0x0F, 0x07};
  std::uint32_t code = b0 & kLeadMask[length];
  for (std::size_t i = 1; i < length; ++i) code = (code << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  return {code, length};
}

std::string to_valid_lossy(std::string_view text) {
  std::string out;
  // A starting size, not a limit: replacing a single bad byte adds three, so the result can be
  // longer than the input.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t length = sequence_length(text.substr(i));
    if (length != 0) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out.append(kReplacement);
      // At least 1, so the loop ends on any input.
      i += invalid_prefix_length(text.substr(i));
    }
  }
  return out;
}

}  // namespace zarn::json::utf8
