#include "core/json/utf8.hpp"
#include "core/text/text.hpp"

namespace zarn::text {
namespace {

constexpr std::uint32_t kBell = 0x07;
constexpr std::uint32_t kEscape = 0x1B;

// Walks `text` one scalar value at a time; invalid UTF-8 reads as U+FFFD.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool done() const noexcept { return pos_ >= text_.size(); }
  std::uint32_t peek() const noexcept { return json::utf8::decode(text_.substr(pos_)).code; }
  std::uint32_t next() noexcept {
    const auto decoded = json::utf8::decode(text_.substr(pos_));
    pos_ += decoded.length;
    return decoded.code;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

bool starts_control_string(std::uint32_t c) noexcept {
  return c == 'P' || c == 'X' || c == ']' || c == '^' || c == '_';
}

// C0 controls other than tab and line feed (so carriage returns go too), DEL and C1.
bool is_removed_control(std::uint32_t c) noexcept {
  return c <= 0x08 || (c >= 0x0B && c <= 0x1F) || (c >= 0x7F && c <= 0x9F);
}

// Skips what follows an escape: a CSI sequence up to its final byte, a control string up to
// BEL or ESC "\", or the one character of a two-character escape.
void skip_escape_sequence(Scanner& in) {
  if (in.done()) return;
  const std::uint32_t introducer = in.next();
  if (introducer == '[') {
    while (!in.done()) {
      const std::uint32_t c = in.next();
      if (c >= 0x40 && c <= 0x7E) return;
    }
  } else if (starts_control_string(introducer)) {
    while (!in.done()) {
      const std::uint32_t c = in.next();
      if (c == kBell) return;
      if (c == kEscape && !in.done() && in.peek() == '\\') {
        in.next();
        return;
      }
    }
  }
}

}  // namespace

std::string strip_terminal_control_sequences(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  Scanner in(text);
  while (!in.done()) {
    const std::uint32_t c = in.next();
    if (c == kEscape) {
      skip_escape_sequence(in);
    } else if (!is_removed_control(c)) {
      json::utf8::append(out, c);
    }
  }
  return out;
}

}  // namespace zarn::text
