#include <gtest/gtest.h>

#include <random>
#include <string>

#include "src/tool_protocol/text_search.hpp"

namespace zarn::tool_protocol {
namespace {

// The fast searches must find exactly what the library's find and rfind find, for short
// needles (scanned by one anchor byte) and long ones (Knuth-Morris-Pratt) alike.
TEST(TextSearch, AgreesWithTheLibrarySearches) {
  std::mt19937 random(77);
  const std::string alphabet = "ab<>/_ :";
  const auto text_of = [&](std::size_t length) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    return text;
  };
  for (int round = 0; round < 20000; ++round) {
    const std::string haystack = text_of(random() % 80);
    std::string needle = text_of(1 + random() % 24);
    if (!haystack.empty() && round % 3 == 0) {  // make hits likely
      const std::size_t at = random() % haystack.size();
      needle = haystack.substr(at, 1 + random() % 24);
    }
    const std::size_t from = random() % (haystack.size() + 2);
    ASSERT_EQ(find_text(haystack, needle, from), from > haystack.size() ? npos : haystack.find(needle, from))
        << haystack << " / " << needle << " / " << from;
    ASSERT_EQ(rfind_text(haystack, needle), haystack.rfind(needle)) << haystack << " / " << needle;
  }
}

TEST(TextSearch, StaysLinearOnSelfSimilarLongNeedles) {
  // With the library's searches this pair costs the product of both lengths.
  std::string needle = "</";
  while (needle.size() < 20'000) needle += "a</";
  needle += ">";
  std::string haystack;
  while (haystack.size() < 200'000) haystack += "</a";
  EXPECT_EQ(find_text(haystack, needle), npos);
  EXPECT_EQ(rfind_text(haystack, needle), npos);
  haystack += needle;
  EXPECT_EQ(find_text(haystack, needle), haystack.size() - needle.size());
  EXPECT_EQ(rfind_text(haystack, needle), haystack.size() - needle.size());
}

TEST(TextSearch, SmallHelpers) {
  EXPECT_EQ(opening_tag("read"), "<read>");
  EXPECT_EQ(closing_tag("read"), "</read>");
  EXPECT_TRUE(contains_unicode_whitespace("a\xC2\xA0" "b"));
  EXPECT_FALSE(contains_unicode_whitespace("a_b"));
}

}  // namespace
}  // namespace zarn::tool_protocol
