/*
 * Reads a tar archive held in memory, one member per call, resuming at the offset the previous
 * call left. Each header passes its checksum before its other fields are used, and its size is
 * checked against the bytes left before the content is cut out. Extension headers are not
 * returned: their long name or pax values are kept in locals of the call and applied to the next
 * ordinary member. Bad structure throws Error, while the end of the archive is an empty result.
 */
#include "src/rust_audit/tar_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/error/error.hpp"
#include "core/text/text.hpp"

namespace zarn::rust_audit {

namespace {

constexpr std::size_t kBlock = 512;

// Header fields: offset and length.
struct Field {
  std::size_t offset;
  std::size_t length;
};
constexpr Field kName{0, 100};
constexpr Field kMode{100, 8};
constexpr Field kSize{124, 12};
constexpr Field kChecksum{148, 8};
constexpr std::size_t kTypeOffset = 156;
constexpr Field kMagic{257, 8};  // magic and version together
constexpr Field kPrefix{345, 155};

// The literal is split because "\000" would be read as one octal escape, leaving fewer than the
// eight bytes the length claims.
constexpr std::string_view kUstarMagic{"ustar\0" "00", 8};
constexpr std::string_view kGnuMagic{"ustar  \0", 8};

std::string_view field(std::string_view header, Field f) { return header.substr(f.offset, f.length); }

// A name that fills its field has no NUL; find then gives npos and the whole field is kept.
std::string_view until_nul(std::string_view text) { return text.substr(0, text.find('\0')); }

// An octal field (NUL-terminated, blank-padded), or a GNU base-256 one (high bit of the first
// byte set), which carries sizes of 8 GiB and more.
std::uint64_t parse_number(std::string_view raw, const char* what) {
  const auto bad = [&] { return Error(fmt::format("tar header has an unreadable {} field", what)); };
  const auto first = static_cast<unsigned char>(raw.front());
  if (first & 0x80) {
    if (first == 0xFF) throw bad();  // negative
    std::uint64_t value = first & 0x7F;
    for (const char c : raw.substr(1)) {
      // Checked before the shift, which would otherwise drop the top bits silently. Trailing bytes
      // 0x02 0x00 after zeros give 2 * 256 = 512.
      if (value > (std::numeric_limits<std::uint64_t>::max() >> 8)) throw bad();
      value = (value << 8) | static_cast<unsigned char>(c);
    }
    return value;
  }
  std::string_view text = until_nul(raw);
  while (text.starts_with(' ')) text.remove_prefix(1);
  while (text.ends_with(' ')) text.remove_suffix(1);
  // The digits "00000001750" give 1000; a field of blanks or NULs alone gives 0 instead of an
  // error.
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '7' || value > (std::numeric_limits<std::uint64_t>::max() >> 3)) throw bad();
    value = (value << 3) | static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

void verify_checksum(std::string_view header) {
  const std::uint64_t expected = parse_number(field(header, kChecksum), "checksum");
  std::uint64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const bool in_field = i >= kChecksum.offset && i < kChecksum.offset + kChecksum.length;
    // The sum is defined with the checksum field itself read as eight spaces, since its value is
    // not known while summing.
    const char c = in_field ? ' ' : header[i];
    unsigned_sum += static_cast<unsigned char>(c);
    signed_sum += static_cast<signed char>(c);
  }
  // Some old writers summed signed bytes.
  if (expected != unsigned_sum && static_cast<std::int64_t>(expected) != signed_sum) {
    throw Error("tar header checksum mismatch");
  }
}

// An unset member leaves the header's own value, or the long name, in force.
struct PaxRecords {
  std::optional<std::string> path;
  std::optional<std::uint64_t> size;
};

// "LENGTH KEY=VALUE\n" records, LENGTH counting the whole record.
PaxRecords parse_pax(std::string_view content) {
  PaxRecords records;
  const auto malformed = [] { return Error("tar archive has a malformed pax extension"); };
  while (!content.empty()) {
    const auto space = content.find(' ');
    if (space == std::string_view::npos) throw malformed();
    const auto length = text::parse_unsigned(content.substr(0, space), content.size());
    // The shortest length that passes leaves room for the space, one byte and the newline, so the
    // subtraction below cannot wrap.
    if (!length || *length < space + 3 || content[*length - 1] != '\n') throw malformed();
    // For "12 path=a/b\n" the space is at 2, so the record is the 8 bytes from 3 on, "path=a/b",
    // without its newline.
    const std::string_view record = content.substr(space + 1, *length - space - 2);
    const auto eq = record.find('=');
    if (eq == std::string_view::npos) throw malformed();
    const std::string_view key = record.substr(0, eq);
    const std::string_view value = record.substr(eq + 1);
    // Other keys are passed over, and a repeated key overrides the earlier one.
    if (key == "path") {
      records.path = std::string(value);
    } else if (key == "size") {
      records.size = text::parse_unsigned(value, std::numeric_limits<std::uint64_t>::max());
      if (!records.size || value.starts_with('+')) throw Error("tar archive has an unreadable pax size");
    }
    content.remove_prefix(*length);
  }
  return records;
}

}  // namespace

std::optional<TarEntry> TarReader::next() {
  std::optional<std::string> long_name;
  bool long_link = false;
  std::optional<PaxRecords> pax;
  for (;;) {
    const std::string_view rest = archive_.substr(std::min(offset_, archive_.size()));
    // One zero block ends the archive, and so does an empty rest, for which all_of is true.
    if (std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(std::min(rest.size(), kBlock)),
                    [](char c) { return c == '\0'; })) {
      return std::nullopt;
    }
    if (rest.size() < kBlock) throw Error("tar archive ends inside a header");
    const std::string_view header = rest.substr(0, kBlock);
    verify_checksum(header);
    const char type = header[kTypeOffset];
    const std::string_view magic = field(header, kMagic);
    const bool ustar = magic == kUstarMagic;
    const bool recognized = ustar || magic == kGnuMagic;
    // With an unknown magic these types are returned as ordinary members instead of being
    // interpreted.
    const bool folded = recognized && (type == 'L' || type == 'K' || type == 'x');

    std::uint64_t size = parse_number(field(header, kSize), "size");
    // The pax size belongs to the member, so an extension header standing between the two keeps
    // its own size.
    if (!folded && pax && pax->size) size = *pax->size;
    // At least one block is left here, so the subtraction cannot wrap.
    if (size > rest.size() - kBlock) throw Error("tar entry runs past the end of the archive");
    const std::string_view content = rest.substr(kBlock, size);
    // Content fills whole blocks: 513 bytes take 1024, 0 take none. The minimum below accepts a
    // last member whose padding is cut short.
    const std::uint64_t padded = (size + kBlock - 1) / kBlock * kBlock;
    offset_ += kBlock + std::min<std::uint64_t>(padded, rest.size() - kBlock);

    if (folded && type == 'L') {
      if (long_name) throw Error("tar archive has two long name entries describing the same member");
      long_name = std::string(until_nul(content));
      continue;
    }
    if (folded && type == 'K') {
      if (long_link) throw Error("tar archive has two long link entries describing the same member");
      // The link target is not kept; the flag only serves to detect a second one.
      long_link = true;
      continue;
    }
    if (folded) {
      if (pax) throw Error("tar archive has two pax extensions describing the same member");
      pax = parse_pax(content);
      continue;
    }

    TarEntry entry{.type = type, .size = size, .content = content};
    // The pax path wins over a GNU long name, which wins over the header's name.
    if (pax && pax->path) {
      entry.path = *pax->path;
    } else if (long_name) {
      entry.path = *long_name;
    } else {
      // Only the ustar layout has a path prefix at this place; GNU headers use these bytes for
      // other fields.
      const std::string_view prefix = ustar ? until_nul(field(header, kPrefix)) : std::string_view();
      const std::string_view name = until_nul(field(header, kName));
      entry.path = prefix.empty() ? std::string(name) : fmt::format("{}/{}", prefix, name);
    }
    try {
      // The mask drops file type bits: 0100644 becomes 0644. An unreadable mode becomes 0 and,
      // unlike a bad size, does not reject the archive.
      entry.mode = static_cast<std::uint32_t>(parse_number(field(header, kMode), "mode") & 07777);
    } catch (const Error&) {
      entry.mode = 0;
    }
    return entry;
  }
}

std::string tar_entry_type_name(char type) {
  switch (type) {
    case '0':
    case '\0':
      return "Regular";
    case '1':
      return "Link";
    case '2':
      return "Symlink";
    case '3':
      return "Char";
    case '4':
      return "Block";
    case '5':
      return "Directory";
    case '6':
      return "Fifo";
    case '7':
      return "Continuous";
    case 'L':
      return "GNULongName";
    case 'K':
      return "GNULongLink";
    case 'S':
      return "GNUSparse";
    case 'g':
      return "XGlobalHeader";
    case 'x':
      return "XHeader";
    default:
      // Going through unsigned char keeps bytes above 127 positive: 0xFF prints as 255.
      return fmt::format("__Nonexhaustive({})", static_cast<unsigned>(static_cast<unsigned char>(type)));
  }
}

}  // namespace zarn::rust_audit
