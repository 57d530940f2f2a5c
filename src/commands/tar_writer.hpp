#pragma once
// A tar archive with GNU headers written from memory: every entry a regular file of mode 0600
// stamped with the current time, owned by no one (uid, gid 0, no names). The support bundle's
// format.

#include <filesystem>
#include <string_view>

struct archive;

namespace zarn::commands {

// Not thread-safe: one task writes it.
class TarWriter {
 public:
  // Takes `fd` (open for writing) and closes it when it goes away; `path` names it in errors.
  TarWriter(int fd, std::filesystem::path path);
  // Closes an archive that was not finished with the end-of-archive blocks, so that what was
  // appended so far stays readable.
  ~TarWriter();
  TarWriter(const TarWriter&) = delete;
  TarWriter& operator=(const TarWriter&) = delete;

  // Throws `Error` "failed to append {name} to support bundle" over libarchive's text.
  void append(std::string_view name, std::string_view bytes);
  // Writes the end-of-archive blocks and closes the file; nothing may be appended after it. Throws `Error` "failed to finish
  // support bundle {path}".
  void finish();

 private:
  void close() noexcept;

  int fd_;
  std::filesystem::path path_;
  archive* archive_ = nullptr;
};

}  // namespace zarn::commands
