#pragma once
// core/json: the JSON reader (a tree that keeps object members in document order, duplicate
// keys included, with the position of every value and the raw text of every number) and the
// streaming writer. Typed records are read from and written through these in core/models.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.hpp"

namespace zarn::json {

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

struct Position {
  std::uint32_t line = 1;    // 1-based
  std::uint32_t column = 1;  // 1-based, in bytes
};

struct Member;

// One parsed JSON value. Numbers keep their exact source text so typed readers can check
// integer widths without a detour through double.
class Value {
 public:
  Value() = default;
  static Value null(Position at = {});
  static Value boolean(bool b, Position at = {});
  static Value number(std::string raw_text, Position at = {});
  static Value string(std::string text, Position at = {});
  static Value array(std::vector<Value> items, Position at = {});
  static Value object(std::vector<Member> members, Position at = {});

  Kind kind() const noexcept { return kind_; }
  Position position() const noexcept { return position_; }
  bool is_null() const noexcept { return kind_ == Kind::Null; }

  // Each accessor requires the matching kind.
  bool as_bool() const noexcept { return bool_; }
  std::string_view number_text() const noexcept { return text_; }
  const std::string& as_string() const noexcept { return text_; }
  std::span<const Value> items() const noexcept { return items_; }
  std::span<const Member> members() const noexcept;

  // The first member named `key`, or null.
  const Value* find(std::string_view key) const noexcept;

  bool operator==(const Value& other) const;

 private:
  friend class Parser;

  Kind kind_ = Kind::Null;
  bool bool_ = false;
  Position position_;
  std::string text_;          // String: decoded text; Number: source text
  std::vector<Value> items_;  // Array elements
  std::vector<Member> members_;
};

struct Member {
  std::string key;
  Value value;
  bool operator==(const Member&) const = default;
};

inline std::span<const Member> Value::members() const noexcept { return members_; }

// Why a read failed; the typed readers of core/models add their own kinds.
enum class ErrorKind : std::uint8_t {
  Syntax,
  EndOfInput,
  TrailingCharacters,
  RecursionLimit,
  WrongType,
  InvalidValue,
  InvalidLength,
  UnknownVariant,
  MissingField,
  DuplicateField,
};

// A failed read: no value is produced. what() is "<message> at line L column C".
class WireError : public Error {
 public:
  WireError(ErrorKind kind, std::string message, Position at);
  ErrorKind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  Position position() const noexcept { return position_; }

 private:
  ErrorKind kind_;
  std::string message_;
  Position position_;
};

inline constexpr int kMaxDepth = 128;

// Parses exactly one JSON value surrounded by optional white space. Strict RFC 8259:
// UTF-8 is validated, lone surrogate escapes fail, nesting deeper than kMaxDepth fails.
Value parse(std::string_view text);

// "string \"abc\"", "integer `5`", "map", ...: how error texts name a value that was found.
std::string describe(const Value& value);

}  // namespace zarn::json
