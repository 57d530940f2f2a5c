#include <gtest/gtest.h>

#include <cstdint>

#include "core/text/text.hpp"

namespace zarn::text {
namespace {

TEST(TruncateTextBytes, CutsOnCharacterBoundariesWithoutMarker) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  const Case cases[] = {
      {"0123456789", 10, "0123456789"},
      {"0123456789", 4, "0123"},
      {"\xC3\xA9" "abc", 1, ""},                                          // é then ASCII
      {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", 7, "\xE2\x82\xAC\xE2\x82\xAC"},  // three euro signs
      {"\xF0\x9F\x98\x80x", 3, ""},                                        // an emoji is 4 bytes
      {"abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_text_bytes(c.text, c.max), c.expected) << c.text << " / " << c.max;
}

TEST(StripTerminalControlSequences, RemovesEscapesAndControlsKeepsText) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"colours", "\x1b[31mred\x1b[0m", "red"},
      {"window title", "\x1b]0;title\x07" "after", "after"},
      {"hyperlink", "\x1b]8;;https://x.example\x1b\\label\x1b]8;;\x1b\\", "label"},
      {"crlf", "a\r\nb\r\n", "a\nb\n"},
      {"tab kept, ff and vt removed", "a\tb\fc\vd", "a\tbcd"},
      {"two-character escape", "\x1b(B", "B"},
      {"double escape", "\x1b\x1b[31m", "[31m"},
      {"unterminated csi", "ok\x1b[12;3", "ok"},
      {"unterminated osc", "ok\x1b]title", "ok"},
      {"escape inside osc does not end it", "\x1b]a\x1bxb\x07" "c", "c"},
      {"bell right after escape ends osc", "\x1b]a\x1b\x07" "z", "z"},
      {"escape at end", "x\x1b", "x"},
      {"escape before non-ascii", "\x1b\xC3\xA9z", "z"},
      {"c1 csi is removed alone", "\xC2\x9B" "31m", "31m"},
      {"nul, del and c1", std::string("a\0b\x7f" "c\xC2\x85" "d", 8), "abcd"},
      {"unicode kept", "\xC3\xA9\xF0\x9F\x98\x80\xC2\xA0", "\xC3\xA9\xF0\x9F\x98\x80\xC2\xA0"},
      {"invalid utf-8 replaced", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_terminal_control_sequences(c.text), c.expected) << c.name;
}

TEST(Trim, UsesUnicodeWhiteSpace) {
  EXPECT_EQ(trim(" \t\r\n x y \v\f"), "x y");
  EXPECT_EQ(trim("\xC2\xA0\xE3\x80\x80value\xE2\x80\x83"), "value");  // NBSP, ideographic space, em space
  EXPECT_EQ(trim("\xE2\x80\x8Bvalue"), "\xE2\x80\x8Bvalue");           // zero-width space is not white space
  EXPECT_EQ(trim("value\xC2"), "value\xC2");                           // a broken tail stays
  EXPECT_EQ(trim_start("  a  "), "a  ");
  EXPECT_EQ(trim_end("  a \xC2\xA0"), "  a");
  EXPECT_EQ(trim_end("  a \xE3\x80\x80\n"), "  a");
  EXPECT_EQ(trim("   "), "");
}

TEST(SplitAny, KeepsEmptyPieces) {
  EXPECT_EQ(split_any("a,b;;c", ",;"), (std::vector<std::string_view>{"a", "b", "", "c"}));
  EXPECT_EQ(split_any("", ",;"), (std::vector<std::string_view>{""}));
  EXPECT_EQ(split_any(",", ",;"), (std::vector<std::string_view>{"", ""}));
}

TEST(SplitWords, DropsEmptyPiecesBetweenWhiteSpaceAndSeparators) {
  EXPECT_EQ(split_words("  a\tbb\xE3\x80\x80" "c\xC2\xA0 "), (std::vector<std::string_view>{"a", "bb", "c"}));
  EXPECT_EQ(split_words("x:\"y\"::'z'", "\"':"), (std::vector<std::string_view>{"x", "y", "z"}));
  EXPECT_EQ(split_words("a\xFF b", ":"), (std::vector<std::string_view>{"a\xFF", "b"}));
  EXPECT_TRUE(split_words(" \n ").empty());
}

TEST(ParseUnsigned, AcceptsOnlyPlusAndDigitsWithinRange) {
  struct Case {
    std::string_view text;
    std::uint64_t max;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"0", 65535, 0},
      {"+8", 65535, 8},
      {"0008", 65535, 8},
      {"65535", 65535, 65535},
      {"65536", 65535, std::nullopt},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},
      {"99999999999999999999", UINT64_MAX, std::nullopt},
      {"7", 5, std::nullopt},
      {"", 65535, std::nullopt},
      {"+", 65535, std::nullopt},
      {"-1", 65535, std::nullopt},
      {"++1", 65535, std::nullopt},
      {" 1", 65535, std::nullopt},
      {"1e3", 65535, std::nullopt},
      {"0x10", 65535, std::nullopt},
      {"1_000", 65535, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_unsigned(c.text, c.max), c.expected) << c.text;
}

}  // namespace
}  // namespace zarn::text
