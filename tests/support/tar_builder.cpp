/*
 * Builds a tar archive in memory, one 512-byte header plus padded content per member, with every
 * kind of member going through add(). The pax and long-name members describe the member that
 * follows, so they must be added just before it. The archive's end is appended only to the copy
 * bytes() returns, so more members can be added afterwards.
 */
#include "tests/support/tar_builder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "core/encoding/base64.hpp"

namespace zarn::test_support {

namespace {

void put(std::string& block, std::size_t offset, std::string_view text) {
  std::copy(text.begin(), text.end(), block.begin() + static_cast<std::ptrdiff_t>(offset));
}

void put_octal(std::string& block, std::size_t offset, std::size_t width, std::uint64_t value) {
  // Pads with zeros and leaves the field's last byte NUL: mode 0644 in width 8 becomes 0000644.
  // The value must fit in width - 1 digits, because fmt pads but never shortens.
  put(block, offset, fmt::format("{:0{}o}", value, width - 1));
}

}  // namespace

TarBuilder& TarBuilder::add(const TarHeader& header, std::string_view content) {
  std::string block(512, '\0');
  put(block, 0, header.name.substr(0, 100));
  put_octal(block, 100, 8, header.mode);
  put_octal(block, 108, 8, 1000);
  put_octal(block, 116, 8, 1000);
  // A size given in the header replaces the real one, so a test can declare a length that differs
  // from the content.
  const std::uint64_t size = header.size.value_or(content.size());
  if (header.base256_size) {
    block[124] = static_cast<char>(0x80);
    // Big-endian, with the lowest byte at 135: size 258 puts 1 at 134 and 2 at 135.
    for (int i = 0; i < 8; ++i) block[135 - i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  } else {
    put_octal(block, 124, 12, size);
  }
  put_octal(block, 136, 12, 0);
  block[156] = header.type;
  switch (header.format) {
    case TarFormat::Ustar:
      // The literal is split because "\000" would be read as a single octal escape; the explicit
      // length keeps the NUL.
      put(block, 257, std::string_view("ustar\0" "00", 8));
      put(block, 345, header.prefix.substr(0, 155));
      break;
    case TarFormat::Gnu:
      put(block, 257, std::string_view("ustar  \0", 8));
      break;
    case TarFormat::V7:
      break;
  }
  // The checksum is defined over the header with its own field filled with spaces, so this comes
  // before the sum and after all other fields.
  put(block, 148, "        ");
  unsigned sum = 0;
  for (const char c : block) sum += static_cast<unsigned char>(c);
  put(block, 148, fmt::format("{:06o}", sum));
  block[154] = '\0';
  data_ += block;
  data_ += content;
  // Pads to a whole block: 700 bytes of content get 324 zeros, and 512 get none.
  data_.append((512 - content.size() % 512) % 512, '\0');
  return *this;
}

TarBuilder& TarBuilder::file(std::string name, std::string_view content, unsigned mode) {
  return add(TarHeader{.name = std::move(name), .mode = mode}, content);
}

TarBuilder& TarBuilder::directory(std::string name) {
  return add(TarHeader{.name = std::move(name), .type = '5', .mode = 0755});
}

TarBuilder& TarBuilder::pax(const std::map<std::string, std::string>& records) {
  std::string text;
  for (const auto& [key, value] : records) {
    const std::string body = " " + key + "=" + value + "\n";
    // A record's length counts its own digits, so it grows until it agrees: a 9-byte body starts
    // at 10 and settles at 11.
    std::size_t length = body.size() + 1;
    while (std::to_string(length).size() + body.size() != length) ++length;
    text += std::to_string(length) + body;
  }
  return add(TarHeader{.name = "PaxHeaders/x", .type = 'x'}, text);
}

TarBuilder& TarBuilder::long_name(std::string_view name) {
  std::string content(name);
  // The name's closing NUL is part of the content and so of the member's size.
  content += '\0';
  return add(TarHeader{.name = "././@LongLink", .type = 'L', .format = TarFormat::Gnu}, content);
}

// Two zero blocks mark the end of a tar archive.
std::string TarBuilder::bytes() const { return data_ + std::string(1024, '\0'); }

std::string TarBuilder::base64() const { return encoding::encode_base64(bytes()); }

}  // namespace zarn::test_support
