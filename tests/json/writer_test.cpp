/*
 * Checks the text the JSON writer produces, from single strings and floats to whole documents.
 * Values go in through begin, key and end calls or as a parsed tree, and the result is read from
 * str() or collected piece by piece from a sink.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace zarn::json {
namespace {

std::string as_json_string(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
  EXPECT_EQ(as_json_string("q\" b\\ n\n r\r t\t b\b f\f"), R"("q\" b\\ n\n r\r t\t b\b f\f")");
  // The explicit length of 3 keeps the NUL, at which a plain C string would end.
  EXPECT_EQ(as_json_string(std::string("\x01\x1f\0", 3)), R"("\u0001\u001f\u0000")");
  EXPECT_EQ(as_json_string("/ \x7f caf\xC3\xA9 \xE2\x98\x83"), "\"/ \x7f caf\xC3\xA9 \xE2\x98\x83\"");
}

// The literals are split so that the letters b and c are not read as further hex digits of the
// escape before them.
TEST(JsonWriter, ReplacesInvalidUtf8) {
  // A truncated sequence is one replacement; a stray continuation byte is another.
  EXPECT_EQ(as_json_string("a\xE2\x98" "b\x80" "c\xFF"), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD\"");
}

TEST(JsonWriter, FloatsUseTheShortestTextOfTheirWidth) {
  struct Case {
    double value;
    bool single;
    std::string_view text;
  };
  // The layout switches to an exponent between 1e15 and 1e16 for large values, and below 0.0001
  // for small ones. Whole numbers in plain layout keep ".0".
  const Case cases[] = {
      {0.2, true, "0.2"},       {0.2, false, "0.2"},   {1.0, true, "1.0"},     {0.0, false, "0.0"},
      {-0.0, false, "-0.0"},    {-2.5, true, "-2.5"},  {1e20, false, "1e20"},  {1e16, false, "1e16"},
      {1e15, false, "1000000000000000.0"},             {1.5e-7, false, "1.5e-7"},
      {0.0001, false, "0.0001"}, {123456.789, false, "123456.789"},          {0.1 + 0.2, false, "0.30000000000000004"},
      {16777216.0, true, "16777216.0"},                {3.4028235e38, true, "3.4028235e38"},
  };
  for (const auto& c : cases) {
    // Single values are narrowed to float first, so the text needs only enough digits to identify
    // that float: "0.2", not the longer expansion it has as a double.
    const std::string text = c.single ? format_f32(static_cast<float>(c.value)) : format_f64(c.value);
    EXPECT_EQ(text, c.text) << c.value;
    // Whatever the layout, the text reads back as the same value of its width.
    if (c.single) {
      EXPECT_EQ(std::strtof(text.c_str(), nullptr), static_cast<float>(c.value));
    } else {
      EXPECT_EQ(std::strtod(text.c_str(), nullptr), c.value);
    }
  }
}

TEST(JsonWriter, NonFiniteFloatsAreNull) {
  Writer w;
  w.begin_array();
  w.number(std::numeric_limits<float>::quiet_NaN());
  w.number(std::numeric_limits<double>::infinity());
  w.number(-std::numeric_limits<float>::infinity());
  w.end_array();
  EXPECT_EQ(w.str(), "[null,null,null]");
}

TEST(JsonWriter, PrettyFormIndentsByTwoAndKeepsEmptyContainersShort) {
  Writer w(Style::Pretty);
  w.begin_object();
  w.key("a");
  w.number(std::uint64_t{1});
  w.key("list");
  w.begin_array();
  w.string("x");
  w.begin_object();
  w.end_object();
  w.end_array();
  w.key("empty");
  w.begin_array();
  w.end_array();
  w.end_object();
  EXPECT_EQ(w.str(), "{\n  \"a\": 1,\n  \"list\": [\n    \"x\",\n    {}\n  ],\n  \"empty\": []\n}");
}

TEST(JsonWriter, WritesAParsedTreeBackAsRead) {
  // Number text, member order and the duplicate "b" survive the round trip. The escape does not:
  // it was decoded while parsing and comes back as UTF-8 bytes.
  const std::string text = R"({"b":[1.50,-0,{"x":null}],"a":"\u00e9","b":true})";
  Writer w;
  w.value(parse(text));
  EXPECT_EQ(w.str(), "{\"b\":[1.50,-0,{\"x\":null}],\"a\":\"\xC3\xA9\",\"b\":true}");
}

TEST(JsonWriter, ASinkGetsTheSameTextInPieces) {
  // Already in the writer's compact form, so the output can be compared with it directly.
  const std::string text =
      R"({"messages":[{"role":"user","content":"a long \"quoted\" text\n"},{"n":[1,2.5,-3,null,true]}],"e":{}})";
  for (const std::size_t chunk : {1, 7, 64, 100000}) {
    std::string received;
    std::size_t pieces = 0;
    Writer w(Style::Compact, [&](std::string_view piece) { received += piece, ++pieces; }, chunk);
    w.value(parse(text));
    w.flush();
    // A second flush has nothing left to hand over and must not add a piece; the count for the
    // largest chunk would show it.
    w.flush();
    EXPECT_EQ(received, text) << chunk;
    EXPECT_EQ(w.str(), "") << chunk;
    // Only the chunk of 100000 is larger than the text, so only there does everything arrive as
    // one piece, at the flush.
    EXPECT_EQ(pieces == 1, chunk > text.size()) << chunk;
  }
}

}  // namespace
}  // namespace zarn::json
