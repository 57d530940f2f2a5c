/*
 * Parses, generates and prints UUIDs held as 16 bytes. Each accepted text form is reduced to 32
 * hex digits, which parse_hex turns into bytes; both printers share append_hex and write forms
 * that parse reads back.
 */
#include "core/types/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace zarn {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Needs at least 32 characters and does not check: parse passes a text of that length, and
// parse_hyphenated drops four hyphens from 36.
std::optional<Uuid> parse_hex(std::string_view digits) {
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < 16; ++i) {
    const int high = hex_value(digits[2 * i]);
    const int low = hex_value(digits[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return Uuid(bytes);
}

std::optional<Uuid> parse_hyphenated(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string digits;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_slot = i == 8 || i == 13 || i == 18 || i == 23;
    // Refuses both a missing hyphen and one in the wrong place, which is what guarantees exactly
    // 32 digits.
    if (hyphen_slot != (text[i] == '-')) return std::nullopt;
    if (!hyphen_slot) digits += text[i];
  }
  return parse_hex(digits);
}

void append_hex(std::string& out, std::uint8_t byte) {
  constexpr char kHex[] = "0123456789abcdef";
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  // The accepted forms differ in length (32, 36, 38 and 45), so the size alone picks the
  // candidate. The "urn:uuid:" prefix must be lower case.
  if (text.size() == 32) return parse_hex(text);
  if (text.size() == 36) return parse_hyphenated(text);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    return parse_hyphenated(text.substr(1, 36));
  }
  if (text.size() == kUrn.size() + 36 && text.starts_with(kUrn)) {
    return parse_hyphenated(text.substr(kUrn.size()));
  }
  return std::nullopt;
}

Uuid Uuid::random_v4() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal; the loop carries
  // on from what is filled. Other errors throw, so no partly random UUID gets out.
  while (filled < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("the operating system's random source failed");
    }
    filled += static_cast<std::size_t>(n);
  }
  // Only the upper four bits are replaced: 0xAB becomes 0x4B.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  // Sets the top two bits to 10, so the fourth group starts with 8, 9, a or b.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return Uuid(bytes);
}

std::string Uuid::to_string() const {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    // Before these bytes the text is 8, 13, 18 and 23 characters long, the slots parse_hyphenated
    // expects.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    append_hex(out, bytes_[i]);
  }
  return out;
}

std::string Uuid::to_simple_string() const {
  std::string out;
  out.reserve(32);
  for (const auto byte : bytes_) append_hex(out, byte);
  return out;
}

}  // namespace zarn
