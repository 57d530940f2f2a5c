/*
 * Loads fixture files and checks tables of wire cases, with parsers for the identifiers and times
 * that fixtures need. Missing files and unparsable values throw, while a wrong case outcome is
 * recorded as a test failure and the table goes on.
 */
#include "tests/support/wire_testing.hpp"

#include <gmock/gmock.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zarn::test_support {

std::string read_fixture(std::string_view relative_path) {
  const std::string path = std::string(ZARN_FIXTURES_DIR) + "/" + std::string(relative_path);
  // Binary mode keeps the bytes exact, which matters when a fixture is compared with written
  // output.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open fixture " + path);
  std::ostringstream content;
  // An empty file sets the fail bit on `content`, but str() still gives the right result, an empty
  // string.
  content << in.rdbuf();
  return content.str();
}

void expect_wire_cases(std::initializer_list<WireCase> cases) {
  constexpr std::string_view kError = "error: ";
  for (const auto& c : cases) {
    // The label is attached to failures in this pass only, as the trace ends with the loop body.
    SCOPED_TRACE(c.label);
    const std::string got = c.outcome(c.input);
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
