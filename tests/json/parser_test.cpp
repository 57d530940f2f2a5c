/*
 * Pins down what the JSON parser accepts, what it preserves from the text and how it classifies
 * failures. A corpus of files covers acceptance broadly, and the tests after it check single
 * rules: member order, raw numbers, positions, escapes and the nesting limit. Failures arrive as
 * WireError, whose kind and position the last tests inspect.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/json/value.hpp"

namespace zarn::json {
namespace {

// Binary mode hands the parser the exact bytes of the file, without newline translation.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

ErrorKind kind_of(std::string_view text) {
  try {
    parse(text);
  } catch (const WireError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "accepted: " << text;
  // Only reached after the failure above is recorded, so a case that expects Syntax cannot pass by
  // this value.
  return ErrorKind::Syntax;
}

// y_ files must be accepted, n_ files rejected, i_ files either way but without crashing.
TEST(JsonParser, AcceptsAndRejectsTheJsonTestSuiteCorpus) {
  const std::filesystem::path folder = std::filesystem::path(ZARN_TESTDATA_DIR) / "JSONTestSuite/test_parsing";
  if (!std::filesystem::is_directory(folder)) GTEST_SKIP() << "corpus not found at " << folder;
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    const std::string text = read_file(entry.path());
    bool accepted = true;
    try {
      // Only WireError counts as a rejection; any other exception fails the test.
      parse(text);
    } catch (const WireError&) {
      accepted = false;
    }
    if (name.starts_with("y_")) {
      EXPECT_TRUE(accepted) << name;
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(accepted) << name;
    }
    ++checked;
  }
  // Keeps a nearly empty corpus folder from passing unnoticed.
  EXPECT_GT(checked, 300);
}

TEST(JsonParser, KeepsMembersInDocumentOrderWithDuplicates) {
  const Value v = parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_EQ(v.members().size(), 3u);
  EXPECT_EQ(v.members()[0].key, "b");
  EXPECT_EQ(v.members()[1].key, "a");
  EXPECT_EQ(v.members()[2].key, "b");
  EXPECT_EQ(v.members()[2].value.number_text(), "3");
  // With duplicate keys, find returns the first one, although members() keeps both.
  EXPECT_EQ(v.find("b")->number_text(), "1");
}

TEST(JsonParser, KeepsRawNumberText) {
  // The first number is 2^64, one more than an unsigned 64-bit integer holds, so it survives only
  // as text. The sign of -0 and the trailing zero of 1.50 would also be lost by converting.
  const Value v = parse("[18446744073709551616, -0, 1.50, 2E+3]");
  std::vector<std::string_view> texts;
  for (const auto& item : v.items()) texts.push_back(item.number_text());
  EXPECT_EQ(texts, (std::vector<std::string_view>{"18446744073709551616", "-0", "1.50", "2E+3"}));
}

TEST(JsonParser, RecordsLineAndColumnOfEveryValue) {
  const Value v = parse("{\n  \"a\": [1,\n    true]\n}");
  EXPECT_EQ(v.position().line, 1u);
  const Value& array = *v.find("a");
  EXPECT_EQ(array.position().line, 2u);
  // Columns count from 1: two spaces, the three characters of the key, the colon and a space put
  // the bracket at 8.
  EXPECT_EQ(array.position().column, 8u);
  EXPECT_EQ(array.items()[1].position().line, 3u);
  EXPECT_EQ(array.items()[1].position().column, 5u);
}

TEST(JsonParser, DecodesEscapesAndSurrogatePairs) {
  const Value v = parse(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")");
  EXPECT_EQ(v.as_string(), "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
  // A NUL is an ordinary character of the decoded string and must not end it.
  EXPECT_EQ(parse(R"("\u0000")").as_string(), std::string(1, '\0'));
}

TEST(JsonParser, NestingLimitIs128) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_NO_THROW(parse(nested(128)));
  EXPECT_EQ(kind_of(nested(129)), ErrorKind::RecursionLimit);
  // The brackets are never closed, yet the limit is reported before the end of input is reached.
  EXPECT_EQ(kind_of(std::string(100000, '[')), ErrorKind::RecursionLimit);
}

TEST(JsonParser, ClassifiesFailures) {
  struct Case {
    std::string_view text;
    ErrorKind kind;
  };
  // Text that stops too early is EndOfInput, a complete value followed by more is
  // TrailingCharacters, and malformed text, invalid UTF-8 included, is Syntax.
  const Case cases[] = {
      {R"({"a":1} {"b":2})", ErrorKind::TrailingCharacters},
      {"1 x", ErrorKind::TrailingCharacters},
      {R"({"a":)", ErrorKind::EndOfInput},
      {"", ErrorKind::EndOfInput},
      {"[1,]", ErrorKind::Syntax},
      {"01", ErrorKind::Syntax},
      {"\"\\ud800\"", ErrorKind::Syntax},
      {"\"\\udc00\\ud800\"", ErrorKind::Syntax},
      {"\"\xC0\xAF\"", ErrorKind::Syntax},      // overlong
      {"\"\xED\xA0\x80\"", ErrorKind::Syntax},  // UTF-8 encoded surrogate
      {"\"\xF4\x90\x80\x80\"", ErrorKind::Syntax},  // above U+10FFFF
      {"\"tab\there\"", ErrorKind::Syntax},
      {"\xEF\xBB\xBF{}", ErrorKind::Syntax},  // byte-order mark
  };
  for (const auto& c : cases) EXPECT_EQ(kind_of(c.text), c.kind) << c.text;
}

TEST(JsonParser, ErrorTextCarriesThePosition) {
  try {
    parse("{\n  \"a\": tru }");
    FAIL();
  } catch (const WireError& e) {
    EXPECT_EQ(e.position().line, 2u);
    EXPECT_NE(std::string(e.what()).find("at line 2 column"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace zarn::json
