#pragma once
// Small scanners shared by the parsers of /proc and /sys text. The kernel's formats are
// whitespace-separated decimal fields; anything that does not scan gives none.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/types/unique_fd.hpp"

namespace zarn::telemetry::proc_text {

// The whole content of a file such as /proc/stat; none when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// A file read whole again and again through one descriptor kept open: the kernel writes a
// /proc file's text afresh for every read from its start, and opening it by path each time (a
// path walk, a new /proc inode) costs more than the read itself. Not thread-safe.
class KeptOpenFile {
 public:
  explicit KeptOpenFile(std::filesystem::path path) : path_(std::move(path)) {}

  // The whole content now, held in `buffer` (its old content is dropped); none when the file
  // cannot be opened or read (it is opened afresh at the next call then). A caller that reads
  // several files in a row passes one buffer to all of them: memory just written stays in
  // the cache, where a buffer per file, untouched since the last sample, would not.
  std::optional<std::string_view> read(std::string& buffer);

 private:
  std::filesystem::path path_;
  UniqueFd fd_;
};

// The next field of `rest` (a run of bytes other than ASCII whitespace), taken off the front of
// `rest`; empty once no field is left.
std::string_view next_field(std::string_view& rest);

// The fields of `text` separated by runs of ASCII whitespace.
std::vector<std::string_view> split_fields(std::string_view text);

// A whole field of decimal digits; none for anything else or on overflow.
std::optional<std::uint64_t> parse_u64(std::string_view field);

// A whole decimal number such as "3.09"; none for anything else or when not finite.
std::optional<double> parse_f64(std::string_view field);

}  // namespace zarn::telemetry::proc_text
