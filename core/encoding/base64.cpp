/*
 * Converts between bytes and padded base64 text. Encoding packs three bytes into 24 bits and cuts
 * them into four 6-bit indexes; decoding validates the whole text through a reverse table, then
 * shifts the symbols through a small bit accumulator.
 */
#include "core/encoding/base64.hpp"

#include <array>

#include <fmt/format.h>

#include "core/error/error.hpp"

namespace zarn::encoding {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kNotInAlphabet = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kNotInAlphabet);
  // The cast to unsigned char keeps the index within 0 to 255 where plain char is signed. '='
  // stays unmapped, so misplaced padding fails as a bad symbol.
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}
constexpr auto kDecode = make_decode_table();

}  // namespace

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += kAlphabet[(group >> 6) & 63];
    out += kAlphabet[group & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits: the single byte 0x4D gives indexes 19 and 16, written
    // "TQ==".
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (rest == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string encode_base64(std::string_view bytes) {
  return encode_base64(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::vector<std::uint8_t> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) throw Error(fmt::format("invalid base64 length {}", text.size()));
  std::size_t padding = 0;
  // The length is a multiple of four here, so non-empty text has a second-last character.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t symbols = text.size() - padding;

  // Everything is checked before anything is decoded, so a failure leaves no partly decoded
  // secret behind.
  for (std::size_t i = 0; i < symbols; ++i) {
    if (kDecode[static_cast<unsigned char>(text[i])] == kNotInAlphabet) {
      throw Error(fmt::format("invalid base64 symbol at offset {}", i));
    }
  }
  // The bits below the last whole byte must be zero, or two texts would decode alike.
  if (padding > 0) {
    const std::uint8_t last = kDecode[static_cast<unsigned char>(text[symbols - 1])];
    // One '=' leaves 18 bits for 2 bytes, so 2 spare; two leave 12 bits for 1 byte, so 4 spare.
    // "TR==" fails because R is 17, whose low bit is set.
    if ((last & (padding == 1 ? 0x03 : 0x0F)) != 0) {
      throw Error(fmt::format("invalid base64 trailing bits at offset {}", symbols - 1));
    }
  }

  std::vector<std::uint8_t> out;
  out.reserve(symbols * 6 / 8);
  std::uint32_t bits = 0;
  int held = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    // Bits already written stay above `held` and are dropped by the cast below. For "TWE=", T and
    // W hold 12 bits and yield 77, leaving 4; E makes 10 and yields 97.
    bits = (bits << 6) | kDecode[static_cast<unsigned char>(text[i])];
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> held));
    }
  }
  return out;
}

}  // namespace zarn::encoding
