#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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

TEST(TrimAscii, LeavesEveryOtherByteAlone) {
  EXPECT_EQ(trim_ascii(" \t\r\n\v\fa b\r\n"), "a b");
  EXPECT_EQ(trim_ascii("\xC2\xA0" "eth0\xC2\x85"), "\xC2\xA0" "eth0\xC2\x85");  // NBSP and NEL are data here
  EXPECT_EQ(trim_ascii("\t\n "), "");
}

TEST(SplitLines, DropsLineFeedsAndTheCarriageReturnBeforeOne) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"\n", {""}},
      {"a\r\nb", {"a", "b"}},
      {"a\n\n b \r\n", {"a", "", " b "}},
      {"a\rb\r", {"a\rb\r"}},  // a carriage return alone ends no line
      {"x\r\r\n", {"x\r"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_lines(c.text), c.lines) << c.text;
    // next_line takes the same lines off the front one by one.
    std::string_view rest = c.text;
    std::vector<std::string_view> taken;
    while (const auto line = next_line(rest)) taken.push_back(*line);
    EXPECT_EQ(taken, c.lines) << c.text;
  }
}

TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(ascii_uppercase("aZ_\xC3\xA9-1"), "AZ_\xC3\xA9-1");
  EXPECT_EQ(ascii_lowercase("aZ_\xC3\x89-1"), "az_\xC3\x89-1");
  EXPECT_TRUE(equals_ignoring_ascii_case("Write_File", "write_FILE"));
  EXPECT_FALSE(equals_ignoring_ascii_case("\xC3\x89", "\xC3\xA9"));
  EXPECT_FALSE(equals_ignoring_ascii_case("[@", "{`"));  // one bit apart like letters, but no letters
  EXPECT_FALSE(equals_ignoring_ascii_case("ab", "abc"));
  EXPECT_TRUE(equals_ignoring_ascii_case("", ""));
}

TEST(AsciiClasses, LettersAndDigitsOnly) {
  for (const char c : std::string_view("azAZ09")) EXPECT_TRUE(is_ascii_alnum(c)) << c;
  for (const char c : std::string_view("@[`{/:_- \xC3\xA9")) EXPECT_FALSE(is_ascii_alnum(c)) << c;
  EXPECT_TRUE(is_plain_identifier("write_file-2"));
  EXPECT_FALSE(is_plain_identifier("fs.read"));
  EXPECT_FALSE(is_plain_identifier("caf\xC3\xA9"));
  EXPECT_FALSE(is_plain_identifier(""));
}

TEST(WordLists, MatchWholeWordsOrPrefixes) {
  constexpr std::array<std::string_view, 3> words{"yes", "on", "cargo "};
  EXPECT_TRUE(is_one_of("on", words));
  EXPECT_FALSE(is_one_of("On", words));
  EXPECT_FALSE(is_one_of("o", words));
  EXPECT_FALSE(is_one_of("cargo", words));
  EXPECT_TRUE(starts_with_any("cargo test", words));
  EXPECT_TRUE(starts_with_any("online", words));
  EXPECT_FALSE(starts_with_any("cargo", words));
  EXPECT_FALSE(starts_with_any("anything", std::span<const std::string_view>{}));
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

TEST(MaskUrlCredentials, EndsTheUserInfoOnlyAtTheAtBeforeTheHost) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://ops:S3cretPassw0rd@cp.example.com", "https://[redacted]@cp.example.com"},
      // ";", ",", quotes and backslashes are taken in the user-info.
      {"https://u:p;w@h", "https://[redacted]@h"},
      {"https://u:p,w@h/x", "https://[redacted]@h/x"},
      {"https://u:it's@h", "https://[redacted]@h"},
      {"https://u:a\"b@h", "https://[redacted]@h"},
      {"https://u:a\\b@h:8443/v1", "https://[redacted]@h:8443/v1"},
      {"https://u:p@w@h", "https://[redacted]@h"},
      {"http://tok@proxy:3128", "http://[redacted]@proxy:3128"},
      // A password may hold "/", "?", "#" and blanks; an "@" in a path, query or fragment cannot
      // be told from one in a password, and what stands before it is masked too.
      {"https://ops:Pa/SsZq7Tail@cp.example.com", "https://[redacted]@cp.example.com"},
      {"https://ops:P?a#s/s@cp.example.com/v1", "https://[redacted]@cp.example.com/v1"},
      {"https://h/path@x", "https://[redacted]@x"},
      {"https://h?to=a@b", "https://[redacted]@b"},
      {"https://h#a@b", "https://[redacted]@b"},
      {"https://a:p@h1,https://b:q@h2", "https://[redacted]@h1,https://[redacted]@h2"},
      // A URL that is the whole value, or an item of a list, runs to the end of its line.
      {"https://ops:Pa ss@cp.example.com", "https://[redacted]@cp.example.com"},
      {"https://a.example; https://ops:p w@b.example", "https://a.example; https://[redacted]@b.example"},
      {"https://h\nops@example.com", "https://h\nops@example.com"},
      // In a sentence, white space ends the URL.
      {"request to https://u:p@h failed; mail ops@example.com", "request to https://[redacted]@h failed; mail ops@example.com"},
      {"request to https://ops:Pa/Ss@cp/v1/x failed", "request to https://[redacted]@cp/v1/x failed"},
      {"see https://h then ops@example.com", "see https://h then ops@example.com"},
      {"no url @ all", "no url @ all"},
      {"https://[redacted]@h", "https://[redacted]@h"},
  };
  for (const auto& [text, masked] : cases) EXPECT_EQ(mask_url_credentials(text), masked) << text;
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
