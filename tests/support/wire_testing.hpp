#pragma once
// Helpers for tests of wire records: the failure of a read that must fail, tables of inputs
// with the bytes or the error each must give, fixture files and fixture values.

#include <gtest/gtest.h>

#include <initializer_list>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/wire/to_value.hpp"

namespace zarn::test_support {

struct ReadFailure {
  json::ErrorKind kind = json::ErrorKind::Syntax;
  std::string message;  // without the position
};

// Reads `text` as T expecting a failure; a read that succeeds fails the calling test.
template <class T>
ReadFailure read_failure(std::string_view text, const wire::ReadContext& ctx = {}) {
  try {
    wire::from_json<T>(text, ctx);
  } catch (const json::WireError& e) {
    return {e.kind(), e.message()};
  }
  ADD_FAILURE() << "read succeeded: " << text;
  return {};
}

struct FailureCase {
  std::string text;
  json::ErrorKind kind;
  std::string message;
};

// Reads each case's text as T and checks the kind and message of its failure.
template <class T>
void expect_read_failures(std::span<const FailureCase> cases, const wire::ReadContext& ctx = {}) {
  for (const auto& c : cases) {
    const auto failure = read_failure<T>(c.text, ctx);
    EXPECT_EQ(static_cast<int>(failure.kind), static_cast<int>(c.kind)) << c.text;
    EXPECT_EQ(failure.message, c.message) << c.text;
  }
}

// The content of tests/fixtures/<relative_path>.
std::string read_fixture(std::string_view relative_path);

// The record read from `json` and written back compactly, or "error: <message>".
template <class T>
std::string wire_outcome(std::string_view json) {
  try {
    return wire::to_json(wire::from_json<T>(json));
  } catch (const json::WireError& e) {
    return std::string("error: ") + e.what();
  }
}

struct WireCase {
  std::string_view label;
  std::string (*outcome)(std::string_view json);  // wire_outcome<T>
  std::string_view input;
  // The exact output, or "error: " followed by a text the error message must contain.
  std::string_view expected;
};

// Checks every case of a table, naming the failing ones by label.
void expect_wire_cases(std::initializer_list<WireCase> cases);

// Whether a value could reach a log line through fmt or a stream; records holding secrets
// must not.
template <class T>
concept Loggable = fmt::is_formattable<T>::value || requires(std::ostream& out, const T& v) { out << v; };

// The keys of a record's dynamic JSON value, in the value's own (sorted) order.
template <class T>
std::vector<std::string> dynamic_keys(const T& record) {
  const nlohmann::json value = wire::to_value(record);
  std::vector<std::string> keys;
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Values for fixtures; an unparsable text is a mistake in the test and throws.
Uuid uuid_of(std::string_view text);
UtcTime time_of(std::string_view text);

}  // namespace zarn::test_support
