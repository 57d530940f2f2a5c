#pragma once
// Tables of wire cases: an input read as some record and what must come of it, either the
// record written back compactly (exact bytes) or "error: " and a part of the read error.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/wire/to_value.hpp"

namespace zarn::test_support {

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
