#pragma once
// Streaming JSON writer, compact or pretty (two-space indent, ": " after keys, empty
// containers as "{}" and "[]"). Writing never fails: invalid UTF-8 in a text is replaced by
// U+FFFD and a non-finite float is written as null.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::json {

class Value;

enum class Style : std::uint8_t { Compact, Pretty };

class Writer {
 public:
  explicit Writer(Style style = Style::Compact) : style_(style) {}
  // A writer that hands its text to `sink` in pieces of about `chunk_bytes` instead of keeping
  // it all, for output that is only digested or sent on (a large request hashed for a cache
  // key). Call flush() after the last value; str() holds only what was not handed over yet.
  Writer(Style style, std::function<void(std::string_view)> sink, std::size_t chunk_bytes = 16 * 1024)
      : style_(style), sink_(std::move(sink)), chunk_bytes_(chunk_bytes) {}

  // Hands what is held to the sink, if there is one.
  void flush();

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // Inside an object: the key of the next value.
  void key(std::string_view name);

  void null();
  void boolean(bool b);
  void string(std::string_view text);
  void number(std::uint64_t n);
  void number(std::int64_t n);
  // Shortest text that reads back as the same float of that width; integral values end in
  // ".0", large and tiny ones use an exponent ("1e20", "1.5e-7").
  void number(float f);
  void number(double d);
  // Already-valid JSON number text, written as it stands.
  void raw_number(std::string_view text);
  // A parsed tree, as read (members in document order).
  void value(const Value& v);

  const std::string& str() const& noexcept { return out_; }
  std::string take() && noexcept { return std::move(out_); }

 private:
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void newline_indent();

  Style style_;
  std::function<void(std::string_view)> sink_;
  std::size_t chunk_bytes_ = 0;
  std::string out_;
  // One entry per open container: whether it has a member yet.
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

// Appends `text` as a JSON string literal (quotes included).
void append_quoted(std::string& out, std::string_view text);

// The shortest round-trip text of a finite float, in the writer's style ("0.2", "1.0", "1e20").
std::string format_f32(float f);
std::string format_f64(double d);

}  // namespace zarn::json
