#pragma once
// Tar archives built byte by byte for tests of archive intake: any type byte, any header format,
// sizes that disagree with the content, pax and GNU long-name records.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::test_support {

enum class TarFormat { Ustar, Gnu, V7 };

struct TarHeader {
  std::string name;
  char type = '0';
  unsigned mode = 0644;
  // The size field; none gives the content's size.
  std::optional<std::uint64_t> size;
  bool base256_size = false;
  std::string prefix;  // ustar only
  TarFormat format = TarFormat::Ustar;
};

class TarBuilder {
 public:
  // One header and its content, padded to a whole block.
  TarBuilder& add(const TarHeader& header, std::string_view content = {});
  TarBuilder& file(std::string name, std::string_view content, unsigned mode = 0644);
  TarBuilder& directory(std::string name);
  // A pax per-file record set ("x") for the entry that follows.
  TarBuilder& pax(const std::map<std::string, std::string>& records);
  // A GNU long-name record ("L") for the entry that follows.
  TarBuilder& long_name(std::string_view name);

  // The archive with its two closing zero blocks.
  std::string bytes() const;
  std::string base64() const;

 private:
  std::string data_;
};

}  // namespace zarn::test_support
