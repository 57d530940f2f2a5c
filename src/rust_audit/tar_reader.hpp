#pragma once
// A reader of tar archives held in memory (ustar, GNU and pax headers), written for the audit's
// archive intake, which needs what general tar libraries hide: each entry's raw type byte, which
// header kinds were folded into the entry that follows, and the size that really frames the
// entry's content (a pax "size" record or a GNU base-256 size wins over the octal field, exactly
// as for the framing, so that no size can hide from the intake's limit).
//
// Under a ustar or GNU header, GNU long-name ("L"), long-link ("K") and pax per-file ("x")
// records are folded into the entry that follows; every other header, pax global ("g") included,
// is an entry of its own. A block of zeros, or the end of the data, ends the archive.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zarn::rust_audit {

struct TarEntry {
  char type = '0';           // the header's type byte as found
  std::string path;          // pax path, else GNU long name, else ustar prefix "/" name
  std::uint64_t size = 0;    // the size that frames the content
  std::uint32_t mode = 0;    // permission bits of the header (0 when unreadable)
  std::string_view content;  // `size` bytes inside the archive buffer
};

// Not thread-safe. The archive buffer must outlive the reader and the entries it gives.
class TarReader {
 public:
  explicit TarReader(std::string_view archive) : archive_(archive) {}

  // The next entry, none at the end of the archive. Throws Error for a damaged archive (bad
  // checksum, unreadable number, a record that runs past the end, malformed pax records, two
  // long names for one entry); the reader is not used again after that.
  std::optional<TarEntry> next();

 private:
  std::string_view archive_;
  std::size_t offset_ = 0;
};

// The name the intake gives a header type byte in its messages ("Symlink", "XGlobalHeader",
// "__Nonexhaustive(90)", ...).
std::string tar_entry_type_name(char type);

}  // namespace zarn::rust_audit
