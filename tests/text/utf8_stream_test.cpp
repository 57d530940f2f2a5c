#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/utf8.hpp"
#include "core/text/utf8_stream.hpp"

namespace zarn::text {
namespace {

// Every piece's text, then what finish() leaves.
std::string decoded_in_pieces(const std::vector<std::string>& pieces) {
  Utf8StreamDecoder decoder;
  std::string text;
  for (const std::string& piece : pieces) text += decoder.feed(piece);
  return text + decoder.finish();
}

TEST(Utf8StreamDecoder, ACharacterCutBetweenPiecesWaitsForItsRest) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string expected;
  };
  const Case cases[] = {
      {"two bytes", {"caf\xC3", "\xA9 ok"}, "caf\xC3\xA9 ok"},
      {"three bytes over three pieces", {"\xE2", "\x82", "\xAC!"}, "\xE2\x82\xAC!"},
      {"four bytes, an empty piece between", {"\xF0\x9F", "", "\x98\x80"}, "\xF0\x9F\x98\x80"},
      {"unfinished at the end", {"ok\xE2\x82"}, "ok\xEF\xBF\xBD"},
      {"a lead byte that cannot be finished", {"a\xE0\x80", "b"}, "a\xEF\xBF\xBD\xEF\xBF\xBD" "b"},
      {"bytes that never lead", {"\xFF", "\xC0\xAF"}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"held bytes that the next piece does not finish", {"x\xC3", "y"}, "x\xEF\xBF\xBD" "y"},
  };
  for (const Case& c : cases) EXPECT_EQ(decoded_in_pieces(c.pieces), c.expected) << c.name;

  Utf8StreamDecoder decoder;
  EXPECT_EQ(decoder.feed("caf\xC3"), "caf") << "nothing of the unfinished character shows yet";
  EXPECT_EQ(decoder.feed("\xA9"), "\xC3\xA9");
  EXPECT_EQ(decoder.finish(), "");
}

// Wherever the stream is cut, the pieces decode to what the whole stream decodes to at once.
TEST(Utf8StreamDecoder, AnyCutGivesTheTextOfTheWholeStream) {
  const std::string stream =
      "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"  // whole characters of every length
      "\xE2\x82" "b\xF0\x9F\x98" "c"            // unfinished ones inside the stream
      "\xED\xA0\x80\xF4\x90\x80\x80\xC1\xBF"    // a surrogate, above U+10FFFF, overlong
      "\x80\xBF\xFE\xC3";                       // stray continuations, never a lead, unfinished at the end
  const std::string whole = json::utf8::to_valid_lossy(stream);
  for (std::size_t first = 0; first <= stream.size(); ++first) {
    for (std::size_t second = first; second <= stream.size(); ++second) {
      const std::vector<std::string> pieces{stream.substr(0, first), stream.substr(first, second - first),
                                            stream.substr(second)};
      ASSERT_EQ(decoded_in_pieces(pieces), whole) << "cut at " << first << " and " << second;
    }
  }
  std::vector<std::string> bytes;
  for (const char byte : stream) bytes.emplace_back(1, byte);
  EXPECT_EQ(decoded_in_pieces(bytes), whole);
}

}  // namespace
}  // namespace zarn::text
