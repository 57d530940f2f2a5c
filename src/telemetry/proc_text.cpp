/*
 * Reads kernel text files whole and cuts them into fields and numbers. A caller gets the text from
 * one of the two readers, walks it with the field scanner and hands single fields to the number
 * parsers. A file that cannot be read and a field that is not wholly a number both come back as
 * none, so callers need no handling of system errors.
 */
#include "src/telemetry/proc_text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <system_error>

#include "src/paths/file_access.hpp"

namespace zarn::telemetry::proc_text {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::optional<std::string> read_file(const std::filesystem::path& path) {
  try {
    return paths::read_file(path);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

// The returned view points into `buffer`, so it holds only until the buffer is changed, as by the
// next read into it.
std::optional<std::string_view> KeptOpenFile::read(std::string& buffer) {
  if (fd_.get() < 0) fd_ = UniqueFd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd_.get() < 0) return std::nullopt;
  // Room for a little more than the file holds, so that the read which finds the end needs no
  // growth first.
  constexpr std::size_t kMinRoom = 1024;
  std::size_t size = 0;
  for (;;) {
    // An empty buffer grows to 4096 bytes; one of 4096 bytes with 3500 filled has 596 left and
    // doubles to 8192. It is never shrunk, so later reads reuse the room.
    if (buffer.size() - size < kMinRoom) buffer.resize(std::max<std::size_t>(4096, buffer.size() * 2));
    // Reading at an explicit offset ignores the descriptor's own position, so each call starts
    // again at byte 0 without a seek.
    const ssize_t n = ::pread(fd_.get(), buffer.data() + size, buffer.size() - size, static_cast<off_t>(size));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      fd_ = UniqueFd();
      return std::nullopt;
    }
    if (n == 0) return std::string_view(buffer.data(), size);
    size += static_cast<std::size_t>(n);
  }
}

std::string_view next_field(std::string_view& rest) {
  std::size_t start = 0;
  while (start < rest.size() && is_space(rest[start])) ++start;
  std::size_t end = start;
  while (end < rest.size() && !is_space(rest[end])) ++end;
  const std::string_view field = rest.substr(start, end - start);
  rest.remove_prefix(end);
  return field;
}

std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  // next_field skips leading whitespace first, so an empty field means the end of the text, not
  // two separators in a row.
  for (std::string_view field = next_field(text); !field.empty(); field = next_field(text)) fields.push_back(field);
  return fields;
}

std::optional<std::uint64_t> parse_u64(std::string_view field) {
  if (field.empty() || field.front() < '0' || field.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  // The scan must reach the last byte: for "12kB" it stops at the k, and the field is refused.
  if (ec != std::errc{} || end != field.data() + field.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_f64(std::string_view field) {
  double value = 0;
  // The fixed format takes no exponent, so "1e3" stops at the e and is refused. "inf" and "nan" do
  // scan, which is why the finite check follows.
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value,
                                         std::chars_format::fixed);
  if (field.empty() || ec != std::errc{} || end != field.data() + field.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

}  // namespace zarn::telemetry::proc_text
