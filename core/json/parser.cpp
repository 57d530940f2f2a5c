/*
 * Turns JSON text into a tree of Value nodes in one forward pass. parse() builds a short-lived
 * Parser over the text; parse_value looks at one byte and hands over to the routine for that kind,
 * and arrays and objects recurse back into it. The routines share the cursor pos_ and the line
 * bookkeeping, from which here() derives the position put on values and errors. Any failure throws
 * WireError, which abandons the partly built tree. The Value factories, find, equality and
 * describe serve code that builds or inspects trees.
 */
#include <fmt/format.h>

#include <cstring>

#include "core/json/utf8.hpp"
#include "core/json/value.hpp"

namespace zarn::json {

// The base class is initialized before the members, so the text is formatted while `message` is
// still intact and moved into message_ afterwards.
WireError::WireError(ErrorKind kind, std::string message, Position at)
    : Error(fmt::format("{} at line {} column {}", message, at.line, at.column)),
      kind_(kind),
      message_(std::move(message)),
      position_(at) {}

Value Value::null(Position at) {
  Value v;
  v.position_ = at;
  return v;
}

Value Value::boolean(bool b, Position at) {
  Value v;
  v.kind_ = Kind::Bool;
  v.bool_ = b;
  v.position_ = at;
  return v;
}

// The text is stored unchecked. Writer::value later emits it as it stands, so a caller must pass
// valid JSON number text.
Value Value::number(std::string raw_text, Position at) {
  Value v;
  v.kind_ = Kind::Number;
  v.text_ = std::move(raw_text);
  v.position_ = at;
  return v;
}

Value Value::string(std::string text, Position at) {
  Value v;
  v.kind_ = Kind::String;
  v.text_ = std::move(text);
  v.position_ = at;
  return v;
}

Value Value::array(std::vector<Value> items, Position at) {
  Value v;
  v.kind_ = Kind::Array;
  v.items_ = std::move(items);
  v.position_ = at;
  return v;
}

// Order and repeated keys are kept as given; nothing is sorted or merged here.
Value Value::object(std::vector<Member> members, Position at) {
  Value v;
  v.kind_ = Kind::Object;
  v.members_ = std::move(members);
  v.position_ = at;
  return v;
}

// A linear scan, so of repeated keys the first wins. Kinds other than Object have no members and
// yield null. The pointer refers into this tree and must not outlive it.
const Value* Value::find(std::string_view key) const noexcept {
  for (const auto& member : members_) {
    if (member.key == key) return &member.value;
  }
  return nullptr;
}

// Numbers compare by source text, so `1` and `1.0` differ. Members compare in order, so two
// objects with the same members in another order differ too.
bool Value::operator==(const Value& other) const {
  // Positions say where a value was read, not what it is.
  return kind_ == other.kind_ && bool_ == other.bool_ && text_ == other.text_ &&
         items_ == other.items_ && members_ == other.members_;
}

std::string describe(const Value& value) {
  switch (value.kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return fmt::format("boolean `{}`", value.as_bool());
    case Kind::Number: {
      const auto text = value.number_text();
      // Decided by spelling, not by value: `10` is an integer, while `1e1` and `10.0` are floating
      // point.
      const bool integral = text.find_first_of(".eE") == std::string_view::npos;
      return fmt::format("{} `{}`", integral ? "integer" : "floating point", text);
    }
    case Kind::String:
      // The `?` format quotes and escapes the text, so quotes and control characters in it stay
      // readable in an error message.
      return fmt::format("string {:?}", value.as_string());
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "value";
}

// Recursive descent over a borrowed view. Each parse routine starts with pos_ on the first byte of
// its token and leaves it just past the last one; the callers skip the white space between tokens.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Value parse_document() {
    skip_whitespace();
    Value root = parse_value(0);
    skip_whitespace();
    // Checked after white space is skipped, so `1 ` passes while `1 2` fails at the 2.
    if (pos_ != text_.size()) fail(ErrorKind::TrailingCharacters, "trailing characters");
    return root;
  }

 private:
  [[noreturn]] void fail(ErrorKind kind, std::string message) const {
    throw WireError(kind, std::move(message), here());
  }
  [[noreturn]] void fail_eof(std::string_view what) const {
    throw WireError(ErrorKind::EndOfInput, fmt::format("EOF while parsing {}", what), here());
  }

  // Counts bytes from the start of the line: with line_start_ 10 and pos_ 14 the column is 5.
  Position here() const {
    return Position{line_, static_cast<std::uint32_t>(pos_ - line_start_ + 1)};
  }

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  // The one place that advances line_. That is enough because a raw newline inside a string is
  // rejected, so in accepted text newlines occur just between tokens.
  void skip_whitespace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else if (c == '\n') {
        ++pos_;
        ++line_;
        line_start_ = pos_;
      } else {
        return;
      }
    }
  }

  Value parse_value(int depth) {
    if (at_end()) fail_eof("a value");
    // Taken before the token is consumed, so the value's position is its first byte.
    const Position at = here();
    switch (peek()) {
      case '{':
        return parse_object(depth + 1, at);
      case '[':
        return parse_array(depth + 1, at);
      case '"': {
        Value v;
        v.kind_ = Kind::String;
        v.position_ = at;
        // Decodes straight into the node's own text, which saves a temporary string.
        parse_string_into(v.text_);
        return v;
      }
      case 't':
        expect_literal("true");
        return Value::boolean(true, at);
      case 'f':
        expect_literal("false");
        return Value::boolean(false, at);
      case 'n':
        expect_literal("null");
        return Value::null(at);
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return parse_number(at);
        fail(ErrorKind::Syntax, "expected value");
    }
  }

  // Compares byte by byte so that an error points at the first wrong byte: `trie` fails at the
  // `i`, and `tr` at the end of input fails as EndOfInput.
  void expect_literal(std::string_view word) {
    for (const char expected : word) {
      if (at_end()) fail_eof("a value");
      if (peek() != expected) fail(ErrorKind::Syntax, "expected ident");
      ++pos_;
    }
  }

  // Bounds the recursion and with it the stack use. The outermost container has depth 1, so 128
  // nested containers pass and the 129th fails at its opening bracket.
  void check_depth(int depth) const {
    if (depth > kMaxDepth) fail(ErrorKind::RecursionLimit, "recursion limit exceeded");
  }

  Value parse_array(int depth, Position at) {
    check_depth(depth);
    ++pos_;  // '['
    Value v;
    v.kind_ = Kind::Array;
    v.position_ = at;
    skip_whitespace();
    if (at_end()) fail_eof("a list");
    if (peek() == ']') {
      ++pos_;
      return v;
    }
    while (true) {
      v.items_.push_back(parse_value(depth));
      skip_whitespace();
      if (at_end()) fail_eof("a list");
      const char c = peek();
      ++pos_;
      if (c == ']') return v;
      if (c != ',') {
        // Steps back so that the reported position is the unexpected byte itself, not the one
        // after it.
        --pos_;
        fail(ErrorKind::Syntax, "expected `,` or `]`");
      }
      skip_whitespace();
      // Without this check `[1,]` would reach parse_value and fail there as "expected value". If
      // the input ends after the comma, parse_value reports the end of input.
      if (!at_end() && peek() == ']') fail(ErrorKind::Syntax, "trailing comma");
    }
  }

  Value parse_object(int depth, Position at) {
    check_depth(depth);
    ++pos_;  // '{'
    Value v;
    v.kind_ = Kind::Object;
    v.position_ = at;
    skip_whitespace();
    if (at_end()) fail_eof("an object");
    if (peek() == '}') {
      ++pos_;
      return v;
    }
    while (true) {
      if (at_end()) fail_eof("an object");
      if (peek() != '"') fail(ErrorKind::Syntax, "key must be a string");
      // The reference stays valid during the nested parse_value call: nested objects fill their
      // own member vectors, and this one grows again no sooner than the next round.
      Member& member = v.members_.emplace_back();
      parse_string_into(member.key);
      skip_whitespace();
      if (at_end()) fail_eof("an object");
      if (peek() != ':') fail(ErrorKind::Syntax, "expected `:`");
      ++pos_;
      skip_whitespace();
      member.value = parse_value(depth);
      skip_whitespace();
      if (at_end()) fail_eof("an object");
      const char c = peek();
      ++pos_;
      if (c == '}') return v;
      if (c != ',') {
        --pos_;
        fail(ErrorKind::Syntax, "expected `,` or `}`");
      }
      skip_whitespace();
      if (!at_end() && peek() == '}') fail(ErrorKind::Syntax, "trailing comma");
    }
  }

  Value parse_number(Position at) {
    const std::size_t start = pos_;
    auto digit = [&] { return !at_end() && peek() >= '0' && peek() <= '9'; };
    auto bad = [&](std::string_view message) {
      // Running out of text is reported as EndOfInput, a wrong byte as Syntax: `1.` at the end of
      // input gives the first, `1.x` the second. Both paths throw, so the code after a call to
      // bad() can rely on a digit being present.
      if (at_end()) fail_eof("a value");
      fail(ErrorKind::Syntax, std::string(message));
    };
    if (peek() == '-') ++pos_;
    if (!digit()) bad("invalid number");
    // A leading zero must stand alone: `0` and `0.5` pass, `01` fails at the 1.
    if (peek() == '0') {
      ++pos_;
      if (digit()) fail(ErrorKind::Syntax, "invalid number");
    } else {
      while (digit()) ++pos_;
    }
    if (!at_end() && peek() == '.') {
      ++pos_;
      if (!digit()) bad("invalid number");
      while (digit()) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digit()) bad("invalid number");
      while (digit()) ++pos_;
    }
    // Keeps the exact spelling without converting it, so no range is checked here and `1e999` is
    // accepted. Whatever follows is left to the caller: in `12ab` the number is 12 and the `a` is
    // then rejected.
    return Value::number(std::string(text_.substr(start, pos_ - start)), at);
  }

  // Reads a string token (pos_ at the opening quote) into `out`.
  void parse_string_into(std::string& out) {
    ++pos_;  // '"'
    const char* const data = text_.data();
    const std::size_t size = text_.size();
    while (true) {
      // Copy the longest run of plain ASCII at once.
      std::size_t run = pos_;
      while (run < size) {
        const auto c = static_cast<unsigned char>(data[run]);
        // Bytes from 0x80 up leave the run because they need UTF-8 validation; 0x7F stays in it.
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      out.append(data + pos_, run - pos_);
      pos_ = run;
      if (pos_ >= size) fail_eof("a string");
      const auto c = static_cast<unsigned char>(data[pos_]);
      if (c == '"') {
        ++pos_;
        return;
      }
      if (c == '\\') {
        parse_escape(out);
      } else if (c < 0x20) {
        fail(ErrorKind::Syntax, "control character (\\u0000-\\u001F) found while parsing a string");
      } else {
        // Validates one multi-byte sequence and copies it whole; a malformed or cut-off one has
        // length 0 and fails at its first byte.
        const std::size_t length = utf8::sequence_length(text_.substr(pos_));
        if (length == 0) fail(ErrorKind::Syntax, "invalid unicode code point");
        out.append(data + pos_, length);
        pos_ += length;
      }
    }
  }

  // Reads exactly four hex digits, so the result is at most 0xFFFF: `00e9` gives 14 * 16 + 9 =
  // 0xE9. On a bad digit pos_ still points at it.
  std::uint32_t parse_hex4() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) fail_eof("a string");
      const char c = peek();
      std::uint32_t digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        fail(ErrorKind::Syntax, "invalid escape");
      }
      value = value * 16 + digit;
      ++pos_;
    }
    return value;
  }

  void parse_escape(std::string& out) {
    ++pos_;  // '\'
    if (at_end()) fail_eof("a string");
    const char c = peek();
    ++pos_;
    switch (c) {
      case '"': out += '"'; return;
      case '\\': out += '\\'; return;
      case '/': out += '/'; return;
      case 'b': out += '\b'; return;
      case 'f': out += '\f'; return;
      case 'n': out += '\n'; return;
      case 'r': out += '\r'; return;
      case 't': out += '\t'; return;
      case 'u': break;
      default:
        // Back onto the unknown letter, so the error position names it rather than the byte behind
        // it.
        --pos_;
        fail(ErrorKind::Syntax, "invalid escape");
    }
    std::uint32_t code = parse_hex4();
    // A low surrogate is valid just as the second half of a pair, and the branch below consumes
    // that half itself; one met here has no partner.
    if (code >= 0xDC00 && code <= 0xDFFF) fail(ErrorKind::Syntax, "lone leading surrogate in hex escape");
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
        fail(ErrorKind::Syntax, "unexpected end of hex escape");
      }
      pos_ += 2;
      const std::uint32_t low = parse_hex4();
      if (low < 0xDC00 || low > 0xDFFF) fail(ErrorKind::Syntax, "lone leading surrogate in hex escape");
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    // The checks above leave no surrogate in `code`, which utf8::append requires.
    utf8::append(out, code);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
};

// The tree owns copies of its strings, so `text` need not outlive the call.
Value parse(std::string_view text) { return Parser(text).parse_document(); }

}  // namespace zarn::json
