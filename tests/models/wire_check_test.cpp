/*
 * Runs the wire-check program once for each row of a fixture table and compares its output and
 * exit code.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/subprocess.hpp"
#include "tests/support/wire_testing.hpp"

namespace zarn::test_support {
namespace {

// Every payload, result and exchange record is known to wire-check under its own name.
TEST(WireCheck, KnowsEveryPayloadRecord) {
  std::istringstream table(read_fixture("wire_check/payload_records.tsv"));
  std::string line;
  int cases = 0;
  while (std::getline(table, line)) {
    if (line.empty() || line.starts_with('#')) continue;
    const auto first_tab = line.find('\t');
    const auto second_tab = line.find('\t', first_tab + 1);
    // Also catches a line without tabs: npos + 1 wraps to 0, so the second search finds nothing
    // either.
    ASSERT_NE(second_tab, std::string::npos) << line;
    const std::string record = line.substr(0, first_tab);
    const std::string input = line.substr(first_tab + 1, second_tab - first_tab - 1);
    const std::string expected = line.substr(second_tab + 1);
    const auto result = run_program({ZARN_WIRE_CHECK_PATH, record}, {.stdin_text = input});
    EXPECT_EQ(result.out, expected + "\n") << record << " " << input << " " << result.err;
    EXPECT_EQ(result.exit_code, expected.starts_with("error: ") ? 1 : 0) << record;
    ++cases;
  }
  // Guards against a table read as empty or cut short, which would otherwise pass; adding a row
  // means raising this count.
  EXPECT_EQ(cases, 50);
}

}  // namespace
}  // namespace zarn::test_support
