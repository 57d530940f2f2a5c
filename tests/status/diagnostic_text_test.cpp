// The clean-up of texts stored in the diagnostics registry.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/status/diagnostic_text.hpp"

namespace zarn::status {
namespace {

TEST(SanitizeText, TrimsAndCutsByCharacter) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const std::string a120(120, 'a');
  const std::vector<Case> cases = {
      {a120, 120, a120},
      {a120 + "b", 120, a120 + "..."},
      {"   \t\n ", 120, ""},
      {"  padded text \r\n", 120, "padded text"},
      // Non-breaking, ideographic and line-separator spaces are whitespace too.
      {"\u00A0\u3000word\u2028", 10, "word"},
      // Characters, not bytes: three two-byte letters then an emoji.
      {"\u00E9\u00E9\u00E9\U0001F600", 3, "\u00E9\u00E9\u00E9..."},
      {"\u00E9\u00E9\u00E9", 3, "\u00E9\u00E9\u00E9"},
      // The cut counts after trimming.
      {"  abcd  ", 4, "abcd"},
      {"  abcde  ", 4, "abcd..."},
      {"inner   spaces stay", 100, "inner   spaces stay"},
      {"bad \xFF byte", 100, "bad \uFFFD byte"},
      {"x", 0, "..."},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_text(c.text, c.limit), c.expected) << c.text;
}

}  // namespace
}  // namespace zarn::status
