/*
 * Checks the index of JSON objects in a text against a slow reference that starts a JSON read at
 * every opening brace. Both sides are reduced to the same list of begin, end and protocol flag, so
 * whole results can be compared at once. Hand-written cases fix the expected spans, a nesting test
 * fixes the depth limit, and random texts look for mixtures in which the two disagree.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "src/tool_protocol/json_object_spans.hpp"
#include "src/tool_protocol/json_text.hpp"
#include "src/tool_protocol/protocol_json.hpp"

namespace zarn::tool_protocol {
namespace {

// The end is exclusive, so end - begin is the object's length in bytes. The defaulted equality
// lets whole vectors of these be compared.
struct Found {
  std::size_t begin;
  std::size_t end;
  bool protocol;
  bool operator==(const Found&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print mismatching spans in a
// readable form.
void PrintTo(const Found& f, std::ostream* os) { *os << "[" << f.begin << "," << f.end << (f.protocol ? " protocol]" : "]"); }

std::vector<Found> indexed(std::string_view text) {
  std::vector<Found> found;
  for (const auto& span : find_json_object_spans(text)) {
    found.push_back({span.begin, span.end, span.keys.looks_like_tool_protocol()});
  }
  return found;
}

// What the rule says, done the slow way: a JSON read starting at every "{".
std::vector<Found> reread_at_every_brace(std::string_view text) {
  std::vector<Found> found;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '{') continue;
    // The view runs from this brace to the end of the text, so the extractor itself has to find
    // where the object closes.
    const auto object = extract_leading_json_object(text.substr(i));
    if (!object) continue;
    const auto read = read_json(*object);
    // ok() is tested first so that value() is not asked of a failed read; such a span is still
    // listed, but without the protocol flag.
    found.push_back({i, i + object->size(), read.ok() && looks_like_tool_protocol_json_object(read.value())});
  }
  return found;
}

// Each level adds five bytes in front, so the object at level k, counted from 0, begins at offset
// 5k; nested(2) gives {"a":{"a":1}}.
std::string nested(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += R"({"a":)";
  text += "1";
  text.append(static_cast<std::size_t>(depth), '}');
  return text;
}

TEST(JsonObjectSpans, FindsEveryObjectAReaderAcceptsAtItsBrace) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Found> expected;
  };
  // Offsets count bytes, not characters. In the first case the brace is byte 2, the quoted "}" at
  // byte 8 closes nothing, and the real close at byte 10 makes the end 11. In the overflow case
  // 1.8e308 is beyond the largest double and is refused, while 1.7e308 fits and 1e-400 is accepted
  // although it is too small for a double.
  const Case cases[] = {
      {"brace inside a string, prose after", R"(x {"a":"}"} tail)", {{2, 11, false}}},
      {"nested objects are listed too", R"({"tool_calls":[{"name":"read"}]})", {{0, 32, true}, {15, 30, false}}},
      {"escaped object inside a string is no start", R"({"note":"{\"x\":1}"})", {{0, 20, false}}},
      {"an object can begin inside another candidate's string",
       R"({"a": "b {"name":"read","arguments":{}} )",
       {{9, 39, true}, {36, 38, false}}},
      {"white space before the first key", "{ \n\t\"content\" : null }", {{0, 22, true}}},
      {"brace not followed by a key starts nothing", "fn main() { let x = {}; }", {{20, 22, false}}},
      {"unclosed", R"({"tool_calls":[)", {}},
      {"number that overflows to infinity is refused", R"({"a":1e400} {"b":1.8e308} {"c":1.7e308} {"d":1e-400})",
       {{26, 39, false}, {40, 52, false}}},
      {"lone surrogate refused, pair accepted", R"({"a":"\ud800"} {"b":"\ud83d\ude00"} {"c":"\udc00x"})", {{15, 35, false}}},
      {"raw control character in a string", "{\"a\":\"x\ny\"}", {}},
      {"invalid UTF-8 in a string", "{\"a\":\"\xC3\x28\"} {\"b\":\"\xC3\xA9\"}", {{11, 21, false}}},
      {"escaped key still names a protocol member", R"({"n\u0061me":"read","input":{}})", {{0, 31, true}, {28, 30, false}}},
      {"later duplicate decides", R"({"name":5,"arguments":1,"name":"read"} {"content":"x","content":1})",
       {{0, 38, true}, {39, 66, false}}},
      {"bad literal", R"({"a":tru} {"a":true})", {{10, 20, false}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(indexed(c.text), c.expected) << c.name;
    // The reference must give the same spans, which guards against a wrong offset in the table as
    // well as in the index.
    EXPECT_EQ(indexed(c.text), reread_at_every_brace(c.text)) << c.name;
  }
}

TEST(JsonObjectSpans, RefusesObjectsNestedDeeperThanTheReaderAllows) {
  const auto at_limit = indexed(nested(128));
  // ASSERT is needed here because front() on an empty vector would be undefined.
  ASSERT_EQ(at_limit.size(), 128U);
  EXPECT_EQ(at_limit.front().begin, 0U);
  const auto over = indexed(nested(129));
  // Of the 129 objects only the outermost exceeds the limit; the other 128 are each judged from
  // their own brace and stay valid.
  ASSERT_EQ(over.size(), 128U);
  EXPECT_EQ(over.front().begin, 5U);  // the outermost object is one level too deep
  EXPECT_EQ(over, reread_at_every_brace(nested(129)));
}

// Random texts made of the bytes that matter to JSON (quotes, escapes, braces, numbers,
// literals) and pieces of protocol objects: the one-pass index must agree with a read at
// every brace, whatever the mix.
TEST(JsonObjectSpans, AgreesWithAReadAtEveryBraceOnRandomText) {
  // Braces and quotes appear twice in the list, so they are drawn twice as often as the other
  // single pieces. Pieces such as 1e400, a lone surrogate escape and the byte FF can make an
  // otherwise complete object unreadable.
  const std::vector<std::string> pieces = {
      "{", "}", "{", "}", "\"", "\"", "\\", ":", ",", "[", "]", " ", "\n", "a", "0", "1", "-", ".", "e", "x",
      "true", "null", "fals", "\"name\"", "\"read\"", "\"arguments\"", "\"tool_calls\"", "\"content\"", "\"text\"",
      "\\\"", "\\u0041", "\\ud83d\\ude00", "\\ud800", "1e400", "1.5", "\xC3\xA9", "\xFF", "{\"", "\"}", "\":\""};
  std::mt19937 random(20240611);
  std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(1, 60);
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    for (int i = length(random); i > 0; --i) text += pieces[piece(random)];
    // Stops at the first disagreement and prints the text, which can then be turned into a named
    // case above.
    ASSERT_EQ(indexed(text), reread_at_every_brace(text)) << text;
  }
}

}  // namespace
}  // namespace zarn::tool_protocol
