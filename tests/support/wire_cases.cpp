/*
 * Runs tables of wire cases against their expected text and parses fixture values, throwing on bad
 * ones.
 */
#include "tests/support/wire_cases.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace zarn::test_support {

void expect_wire_cases(std::initializer_list<WireCase> cases) {
  constexpr std::string_view kError = "error: ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string got = c.outcome(c.input);
    // The prefix in the expected text picks the check: "error: missing" needs a result that starts
    // with "error: " and contains "missing" anywhere, while other texts must match byte for byte.
    if (c.expected.starts_with(kError)) {
      EXPECT_THAT(got, ::testing::StartsWith(std::string(kError)));
      EXPECT_THAT(got, ::testing::HasSubstr(std::string(c.expected.substr(kError.size()))));
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
}

Uuid uuid_of(std::string_view text) {
  const auto parsed = Uuid::parse(text);
  if (!parsed) throw std::invalid_argument("not a UUID: " + std::string(text));
  return *parsed;
}

UtcTime time_of(std::string_view text) {
  const auto parsed = UtcTime::parse(text);
  if (!parsed) throw std::invalid_argument("not a time: " + std::string(text));
  return *parsed;
}

}  // namespace zarn::test_support
