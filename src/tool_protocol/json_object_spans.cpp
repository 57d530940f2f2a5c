#include "src/tool_protocol/json_object_spans.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "core/json/utf8.hpp"
#include "core/json/value.hpp"
#include "src/tool_protocol/text_search.hpp"

namespace zarn::tool_protocol {
namespace {

// How the scan works. A reader that starts at a "{" sees the text exactly as every other reader
// does once both are outside a string at the same position: from there on they tokenise alike,
// and the later one is simply an object nested in the earlier one. So the scan keeps a few
// "lanes", each a streaming JSON validator with a stack of open containers; an object start
// that a lane can take as a value is pushed onto that lane, and only a start that falls inside
// a lane's string (or where no lane is) opens a lane of its own. Two lanes never merge: the
// only way two lanes could come to agree again is a backslash read outside a string, which is
// a syntax error that ends the lane that read it. At most one lane is outside a string at any
// time, so there are at most two lanes and each byte is looked at a bounded number of times.
//
// A syntax error ends a lane and every object still open on it: the error lies inside each of
// them. Objects that closed before stay valid.

enum class Lex : std::uint8_t {
  ObjectKeyOrEnd,   // after "{"
  ObjectKey,        // after "," in an object
  Colon,            // after a member name
  Value,            // after ":" or "," in an array
  ArrayValueOrEnd,  // after "["
  AfterValue,       // "," or the closer of the open container
  String,
  StringEscape,
  StringHex,
  Number,
  Literal,
};

// Positions in the JSON number grammar -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
enum class NumberState : std::uint8_t { Minus, Zero, Integer, Dot, Fraction, ExponentMark, ExponentSign, Exponent };

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether the reader turns this number into infinity, which it refuses ("number overflow").
// Only the decimal exponent of the leading significant digit decides, except right at the
// edge of the double range, where the conversion itself is asked.
bool number_overflows(std::string_view token) noexcept {
  std::size_t i = token.starts_with('-') ? 1 : 0;
  const std::size_t integer_begin = i;
  while (i < token.size() && is_digit(token[i])) ++i;
  const std::size_t integer_end = i;
  std::size_t fraction_begin = i;
  std::size_t fraction_end = i;
  if (i < token.size() && token[i] == '.') {
    fraction_begin = ++i;
    while (i < token.size() && is_digit(token[i])) ++i;
    fraction_end = i;
  }
  std::int64_t exponent = 0;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    const bool negative = i < token.size() && token[i] == '-';
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    for (; i < token.size(); ++i) exponent = std::min<std::int64_t>(exponent * 10 + (token[i] - '0'), 1'000'000'000);
    if (negative) exponent = -exponent;
  }
  std::int64_t leading = 0;  // decimal exponent of the first significant digit
  std::size_t k = integer_begin;
  while (k < integer_end && token[k] == '0') ++k;
  if (k < integer_end) {
    leading = static_cast<std::int64_t>(integer_end - k) - 1;
  } else {
    k = fraction_begin;
    while (k < fraction_end && token[k] == '0') ++k;
    if (k == fraction_end) return false;  // zero
    leading = -static_cast<std::int64_t>(k - fraction_begin + 1);
  }
  const std::int64_t magnitude = leading + exponent;
  if (magnitude != 308) return magnitude > 308;
  double value = 0;
  const auto result = std::from_chars(token.data(), token.data() + token.size(), value);
  return result.ec == std::errc::result_out_of_range || std::isinf(value);
}

class SpanScanner {
 public:
  explicit SpanScanner(std::string_view text) : text_(text) {
    if (!zarn::json::utf8::is_valid(text)) {
      invalid_utf8_.assign(text.size(), false);
      for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = zarn::json::utf8::sequence_length(text.substr(i));
        if (length != 0) {
          i += length;
          continue;
        }
        const std::size_t bad = zarn::json::utf8::invalid_prefix_length(text.substr(i));
        for (std::size_t j = 0; j < bad; ++j) invalid_utf8_[i + j] = true;
        i += bad;
      }
    }
  }

  std::vector<JsonObjectSpan> scan() {
    lanes_.reserve(4);
    candidates_.reserve(static_cast<std::size_t>(std::count(text_.begin(), text_.end(), '{')));
    for (std::size_t at = 0; at < text_.size(); ++at) {
      const char c = text_[at];
      const bool starts_object = c == '{' && can_start_json_object(text_, at);
      pending_start_ = starts_object ? std::optional<std::int32_t>(new_candidate(at)) : std::nullopt;
      start_taken_ = false;
      for (std::size_t i = 0; i < lanes_.size();) {
        if (step(lanes_[i], at, c)) {
          ++i;
          continue;
        }
        if (i + 1 != lanes_.size()) lanes_[i] = std::move(lanes_.back());
        lanes_.pop_back();
      }
      if (pending_start_ && !start_taken_) {
        Lane lane;
        lane.frames.push_back({true, *pending_start_, std::nullopt});
        lane.lex = Lex::ObjectKeyOrEnd;
        lanes_.push_back(std::move(lane));
      }
    }
    std::vector<JsonObjectSpan> spans;
    for (const Candidate& candidate : candidates_) {
      if (candidate.alive && candidate.end != 0) spans.push_back({candidate.begin, candidate.end, candidate.keys});
    }
    return spans;
  }

 private:
  struct Candidate {
    std::size_t begin = 0;
    std::size_t end = 0;  // 0 while open
    ProtocolKeyFacts keys;
    bool alive = true;
  };

  struct Frame {
    bool object = false;
    std::int32_t candidate = -1;  // the object's entry in candidates_, or -1
    std::optional<ProtocolKey> member;  // the key whose value comes next (objects only)
  };

  static constexpr std::size_t kKeyCapture = 16;  // longer than every protocol key

  struct Lane {
    std::vector<Frame> frames;
    Lex lex = Lex::Value;
    bool string_is_key = false;
    std::string key;  // the member name read so far, decoded, capped
    bool key_too_long = false;
    std::uint8_t hex_left = 0;
    std::uint32_t hex = 0;
    bool need_low_surrogate = false;
    NumberState number_state = NumberState::Zero;
    std::string number;
    std::string_view literal;  // what is still expected of true, false or null
  };

  std::int32_t new_candidate(std::size_t at) {
    candidates_.push_back({at, 0, {}, true});
    return static_cast<std::int32_t>(candidates_.size() - 1);
  }

  // Every object still open on the lane is broken: the error lies inside it.
  bool fail(Lane& lane) {
    for (const Frame& frame : lane.frames) {
      if (frame.candidate >= 0) candidates_[static_cast<std::size_t>(frame.candidate)].alive = false;
    }
    return false;
  }

  void push(Lane& lane, Frame frame) {
    lane.frames.push_back(frame);
    // The object at this distance from the top is now one level too deep for the reader.
    if (lane.frames.size() > static_cast<std::size_t>(zarn::json::kMaxDepth)) {
      const Frame& deep = lane.frames[lane.frames.size() - 1 - static_cast<std::size_t>(zarn::json::kMaxDepth)];
      if (deep.candidate >= 0) candidates_[static_cast<std::size_t>(deep.candidate)].alive = false;
    }
  }

  // Closes the top container; false when that was the lane's outermost object.
  bool close(Lane& lane, std::size_t at) {
    const Frame frame = lane.frames.back();
    lane.frames.pop_back();
    if (frame.candidate >= 0) candidates_[static_cast<std::size_t>(frame.candidate)].end = at + 1;
    lane.lex = Lex::AfterValue;
    return !lane.frames.empty();
  }

  void note_member_value(Lane& lane, MemberValueKind kind) {
    Frame& top = lane.frames.back();
    if (!top.object || top.candidate < 0) return;
    candidates_[static_cast<std::size_t>(top.candidate)].keys.add_member(top.member, kind);
  }

  void key_append(Lane& lane, std::uint32_t code) {
    if (!lane.string_is_key || lane.key_too_long) return;
    if (lane.key.size() >= kKeyCapture || code >= 0x80) {
      lane.key_too_long = true;  // no protocol key is this long or holds non-ASCII text
      return;
    }
    lane.key.push_back(static_cast<char>(code));
  }

  bool begin_value(Lane& lane, std::size_t at, char c) {
    switch (c) {
      case '"':
        note_member_value(lane, MemberValueKind::String);
        lane.lex = Lex::String;
        lane.string_is_key = false;
        return true;
      case '{':
        note_member_value(lane, MemberValueKind::Other);
        push(lane, {true, start_at(at), std::nullopt});
        lane.lex = Lex::ObjectKeyOrEnd;
        return true;
      case '[':
        note_member_value(lane, MemberValueKind::Other);
        push(lane, {false, -1, std::nullopt});
        lane.lex = Lex::ArrayValueOrEnd;
        return true;
      case 't':
      case 'f':
      case 'n':
        note_member_value(lane, c == 'n' ? MemberValueKind::Null : MemberValueKind::Other);
        lane.literal = c == 't' ? std::string_view("rue") : c == 'f' ? std::string_view("alse") : std::string_view("ull");
        lane.lex = Lex::Literal;
        return true;
      default:
        if (c != '-' && !is_digit(c)) return fail(lane);
        note_member_value(lane, MemberValueKind::Other);
        lane.lex = Lex::Number;
        lane.number.assign(1, c);
        lane.number_state = c == '-' ? NumberState::Minus : c == '0' ? NumberState::Zero : NumberState::Integer;
        return true;
    }
  }

  // The candidate that begins at this "{", taken by this lane, or -1 when none begins here.
  std::int32_t start_at(std::size_t) {
    if (!pending_start_) return -1;
    start_taken_ = true;
    return *pending_start_;
  }

  // Whether `c` continues the number; a number that cannot end here fails the lane.
  bool number_continues(Lane& lane, char c) const {
    switch (lane.number_state) {
      case NumberState::Minus:
        if (c == '0') lane.number_state = NumberState::Zero;
        else if (is_digit(c)) lane.number_state = NumberState::Integer;
        else return false;
        return true;
      case NumberState::Zero:
      case NumberState::Integer:
        if (c == '.') lane.number_state = NumberState::Dot;
        else if (c == 'e' || c == 'E') lane.number_state = NumberState::ExponentMark;
        else if (!(lane.number_state == NumberState::Integer && is_digit(c))) return false;
        return true;
      case NumberState::Dot:
        if (!is_digit(c)) return false;
        lane.number_state = NumberState::Fraction;
        return true;
      case NumberState::Fraction:
        if (c == 'e' || c == 'E') lane.number_state = NumberState::ExponentMark;
        else if (!is_digit(c)) return false;
        return true;
      case NumberState::ExponentMark:
        if (c == '+' || c == '-') lane.number_state = NumberState::ExponentSign;
        else if (is_digit(c)) lane.number_state = NumberState::Exponent;
        else return false;
        return true;
      case NumberState::ExponentSign:
      case NumberState::Exponent:
        if (!is_digit(c)) return false;
        lane.number_state = NumberState::Exponent;
        return true;
    }
    return false;
  }

  static bool number_complete(NumberState state) noexcept {
    return state == NumberState::Zero || state == NumberState::Integer || state == NumberState::Fraction ||
           state == NumberState::Exponent;
  }

  // Feeds one byte to a lane; false when the lane ends (an error, or its outermost object closed).
  bool step(Lane& lane, std::size_t at, char c) {
    switch (lane.lex) {
      case Lex::String:
        if (!invalid_utf8_.empty() && invalid_utf8_[at]) return fail(lane);
        if (lane.need_low_surrogate && c != '\\') return fail(lane);
        if (c == '"') {
          if (lane.string_is_key) {
            lane.frames.back().member = lane.key_too_long ? std::nullopt : protocol_key_of(lane.key);
            lane.lex = Lex::Colon;
          } else {
            lane.lex = Lex::AfterValue;
          }
          return true;
        }
        if (c == '\\') {
          lane.lex = Lex::StringEscape;
          return true;
        }
        if (static_cast<unsigned char>(c) < 0x20) return fail(lane);
        key_append(lane, static_cast<unsigned char>(c));
        return true;
      case Lex::StringEscape: {
        if (lane.need_low_surrogate && c != 'u') return fail(lane);
        static constexpr std::string_view kEscapes = "\"\\/bfnrt";
        static constexpr std::string_view kDecoded = "\"\\/\b\f\n\r\t";
        if (c == 'u') {
          lane.hex_left = 4;
          lane.hex = 0;
          lane.lex = Lex::StringHex;
          return true;
        }
        const std::size_t escape = kEscapes.find(c);
        if (escape == std::string_view::npos) return fail(lane);
        key_append(lane, static_cast<unsigned char>(kDecoded[escape]));
        lane.lex = Lex::String;
        return true;
      }
      case Lex::StringHex: {
        const int digit = hex_value(c);
        if (digit < 0) return fail(lane);
        lane.hex = lane.hex * 16 + static_cast<std::uint32_t>(digit);
        if (--lane.hex_left > 0) return true;
        const bool low = lane.hex >= 0xDC00 && lane.hex <= 0xDFFF;
        const bool high = lane.hex >= 0xD800 && lane.hex <= 0xDBFF;
        if (lane.need_low_surrogate) {
          if (!low) return fail(lane);
          lane.need_low_surrogate = false;
          key_append(lane, 0x10000);
        } else if (low) {
          return fail(lane);
        } else if (high) {
          lane.need_low_surrogate = true;
        } else {
          key_append(lane, lane.hex);
        }
        lane.lex = Lex::String;
        return true;
      }
      case Lex::Number:
        if (number_continues(lane, c)) {
          lane.number.push_back(c);
          return true;
        }
        if (!number_complete(lane.number_state) || number_overflows(lane.number)) return fail(lane);
        lane.lex = Lex::AfterValue;
        return step(lane, at, c);  // the byte after the number is read as what follows a value
      case Lex::Literal:
        if (c != lane.literal.front()) return fail(lane);
        lane.literal.remove_prefix(1);
        if (lane.literal.empty()) lane.lex = Lex::AfterValue;
        return true;
      default:
        break;
    }
    if (is_json_whitespace(c)) return true;
    switch (lane.lex) {
      case Lex::ObjectKeyOrEnd:
        if (c == '}') return close(lane, at);
        [[fallthrough]];
      case Lex::ObjectKey:
        if (c != '"') return fail(lane);
        lane.lex = Lex::String;
        lane.string_is_key = true;
        lane.key.clear();
        lane.key_too_long = false;
        return true;
      case Lex::Colon:
        if (c != ':') return fail(lane);
        lane.lex = Lex::Value;
        return true;
      case Lex::ArrayValueOrEnd:
        if (c == ']') return close(lane, at);
        return begin_value(lane, at, c);
      case Lex::Value:
        return begin_value(lane, at, c);
      case Lex::AfterValue: {
        const bool in_object = lane.frames.back().object;
        if (c == ',') {
          lane.lex = in_object ? Lex::ObjectKey : Lex::Value;
          return true;
        }
        if ((c == '}' && in_object) || (c == ']' && !in_object)) return close(lane, at);
        return fail(lane);
      }
      default:
        return fail(lane);
    }
  }

  std::string_view text_;
  std::vector<bool> invalid_utf8_;  // empty when the whole text is valid UTF-8
  std::vector<Candidate> candidates_;
  std::vector<Lane> lanes_;
  std::optional<std::int32_t> pending_start_;
  bool start_taken_ = false;
};

}  // namespace

bool can_start_json_object(std::string_view text, std::size_t at) noexcept {
  if (at >= text.size() || text[at] != '{') return false;
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (!is_json_whitespace(text[i])) return text[i] == '"' || text[i] == '}';
  }
  return false;
}

std::vector<JsonObjectSpan> find_json_object_spans(std::string_view text) { return SpanScanner(text).scan(); }

}  // namespace zarn::tool_protocol
