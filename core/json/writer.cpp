/*
 * Produces JSON text piece by piece into out_, optionally handing it to a sink. Each value and key
 * first passes through before_value, which flushes a full buffer and places commas and line breaks
 * from two pieces of state: the has_items_ stack, one flag per open container, and after_key_. The
 * caller must pair begin and end calls and give a key before each object value, as nothing here
 * checks that. Floats are laid out by append_float and strings escaped by append_quoted, both also
 * usable without a Writer.
 */
#include "core/json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

#include "core/json/utf8.hpp"
#include "core/json/value.hpp"

namespace zarn::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The bytes a string literal carries as they stand: printable ASCII but the quote and the
// backslash. One look-up per byte keeps the common run of plain text cheap.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

// Appends the shortest digits of a finite value laid out as a JSON number. `max_point` and
// `min_point` bound where a plain decimal is used instead of an exponent. Works in fixed
// buffers: a heartbeat carries a few dozen of these.
template <class Float>
void append_float(std::string& out, Float value, int max_point, int min_point) {
  // signbit also catches negative zero, which `value < 0` would miss, so it is written as `-0.0`.
  if (std::signbit(value)) {
    out += '-';
    value = -value;
  }
  char buffer[64];
  // Without a precision to_chars gives the shortest digits that read back as the same value, in
  // the form `1.5e+03`. The value must be finite: `inf` has no exponent to split off.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e_at = sci.find('e');
  char digit_buffer[64];
  std::size_t count = 0;
  for (const char c : sci.substr(0, e_at)) {
    if (c != '.') digit_buffer[count++] = c;
  }
  const std::string_view digits(digit_buffer, count);
  int exponent = 0;
  const std::string_view exp_text = sci.substr(e_at + 1);
  // from_chars accepts a minus sign but not a plus sign, so a leading `+` is skipped.
  std::from_chars(exp_text.data() + (exp_text[0] == '+' ? 1 : 0), exp_text.data() + exp_text.size(), exponent);

  const int n = static_cast<int>(digits.size());
  const int point = exponent + 1;  // position of the decimal point after the first digit
  // All digits lie before the point: 1500 has digits `15` and point 4, so two zeros are added and
  // the text is `1500.0`.
  if (point >= n && point <= max_point) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else if (point > 0 && point <= max_point) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > min_point && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    char exponent_text[8];
    // point - 1 is the exponent again, now without a plus sign or padding: 1e20 gives `1e20`, not
    // `1e+20`.
    const auto written = std::to_chars(exponent_text, exponent_text + sizeof exponent_text, point - 1);
    out.append(exponent_text, written.ptr);
  }
}

// With these bounds a float of 1e12 is still plain and 1e13 becomes `1e13`; at the small end
// 0.000001 is plain and 1e-7 is not.
void append_f32(std::string& out, float f) { append_float(out, f, 13, -6); }
// For doubles 1e15 is still plain and 1e16 is not; 0.00001 is plain and 1e-6 is not.
void append_f64(std::string& out, double d) { append_float(out, d, 16, -5); }

}  // namespace

std::string format_f32(float f) {
  std::string out;
  append_f32(out, f);
  return out;
}

std::string format_f64(double d) {
  std::string out;
  append_f64(out, d);
  return out;
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    // Printable ASCII other than the quote and the backslash goes out as it stands, a run at once.
    std::size_t plain_end = i;
    while (plain_end < text.size() && kPlainByte[static_cast<unsigned char>(text[plain_end])]) ++plain_end;
    out.append(text.data() + i, plain_end - i);
    i = plain_end;
    if (i == text.size()) break;

    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // Valid sequences are copied unescaped; an invalid one becomes a single U+FFFD, so the
      // output is valid UTF-8 whatever the input.
      const std::size_t length = utf8::sequence_length(text.substr(i));
      if (length == 0) {
        out += utf8::kReplacement;
        i += utf8::invalid_prefix_length(text.substr(i));
      } else {
        out.append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    ++i;
  }
  out += '"';
}

// Indents by the current number of open containers, so callers must update has_items_ first.
void Writer::newline_indent() {
  out_ += '\n';
  out_.append(has_items_.size() * 2, ' ');
}

// The sink gets a view into out_, which is cleared right afterwards, so it must use or copy the
// text before it returns.
void Writer::flush() {
  if (!sink_ || out_.empty()) return;
  sink_(out_);
  out_.clear();
}

void Writer::before_value() {
  // The size is tested between values, not within one, so a long string reaches the sink in one
  // piece that may be far larger than chunk_bytes_.
  if (sink_ && out_.size() >= chunk_bytes_) flush();
  // The value belongs to the key just written, and key() has already placed the comma and line
  // break for the pair.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (style_ == Style::Pretty) newline_indent();
}

void Writer::open(char bracket) {
  // Must run before the push: the comma and line break belong to the enclosing container, not to
  // the new one.
  before_value();
  out_ += bracket;
  has_items_.push_back(false);
}

void Writer::close(char bracket) {
  const bool had_items = has_items_.back();
  // Popped before the line break so that the closing bracket lines up with the line that opened
  // the container. An empty container gets no break and stays `[]` or `{}`.
  has_items_.pop_back();
  if (style_ == Style::Pretty && had_items) newline_indent();
  out_ += bracket;
}

void Writer::begin_object() { open('{'); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }

void Writer::key(std::string_view name) {
  // Handles the comma before the member. after_key_ is set at the end, so the value that follows
  // adds no second one.
  before_value();
  append_quoted(out_, name);
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::string(std::string_view text) {
  before_value();
  append_quoted(out_, text);
}

void Writer::number(std::uint64_t n) {
  before_value();
  // Room enough: the longest 64-bit integers, signed or unsigned, take 20 characters.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, n);
  out_.append(buffer, result.ptr);
}

void Writer::number(std::int64_t n) {
  before_value();
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, n);
  out_.append(buffer, result.ptr);
}

void Writer::number(float f) {
  // Tested before before_value, because null() calls it too; a second call would add a stray
  // comma.
  if (!std::isfinite(f)) return null();
  before_value();
  append_f32(out_, f);
}

void Writer::number(double d) {
  if (!std::isfinite(d)) return null();
  before_value();
  append_f64(out_, d);
}

void Writer::raw_number(std::string_view text) {
  before_value();
  out_ += text;
}

// Recurses as deep as the tree; what parse() returns is limited to kMaxDepth levels. Repeated keys
// are all written, and numbers keep their source spelling, so `1E5` stays `1E5`.
void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return null();
    case Kind::Bool:
      return boolean(v.as_bool());
    case Kind::Number:
      return raw_number(v.number_text());
    case Kind::String:
      return string(v.as_string());
    case Kind::Array:
      begin_array();
      for (const auto& item : v.items()) value(item);
      return end_array();
    case Kind::Object:
      begin_object();
      for (const auto& member : v.members()) {
        key(member.key);
        value(member.value);
      }
      return end_object();
  }
}

}  // namespace zarn::json
