/*
 * Runs tables of model output through the functions that dig a protocol answer out of free text
 * and compares each result exactly, spacing included. The shape recogniser is the base: both
 * searches are expected to pick objects of the shapes it accepts, so changing it shifts their
 * results too. When no object fits, normalising falls back to the text without its fence, while
 * extracting gives no value. The cases share no state.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "src/tool_protocol/protocol_json.hpp"
#include "tests/tool_protocol/tool_fixtures.hpp"

namespace zarn::tool_protocol {
namespace {

using testing::owned;

// One, three or four backticks alone, or a lone language label, give no value, but two backticks
// with a label, or five backticks, stay as content. A full fenced block keeps its fence here.
TEST(NormalizeToolProtocolContent, DropsEmptyTextAndBareFenceRemnants) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"  json \n", std::nullopt},      {"```", std::nullopt},   {" ` ", std::nullopt},  {"````", std::nullopt},
      {"shell", std::nullopt},          {"\t", std::nullopt},     {"``json", "``json"},   {"`````", "`````"},
      {" Done: wrote it. ", "Done: wrote it."}, {"```json\n{}\n```", "```json\n{}\n```"},
  };
  for (const auto& c : cases) EXPECT_EQ(owned(normalize_tool_protocol_content(c.text)), c.expected) << c.text;
}

// Text that parses as JSON once trimmed and unfenced comes back untouched, whatever its type.
// Otherwise the last outermost protocol object is written out anew, and if there is none the
// unfenced text is returned.
TEST(NormalizeJsonLikeOutput, StripsOneFenceAndFindsTheLastProtocolObject) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // In the mixed sentence the object with y comes last but has no protocol shape, so the one
  // before it wins; parsing and dumping it sorts the keys, which puts content ahead of tool_calls.
  const Case cases[] = {
      {"fenced with label", "  ```json\n{\"content\": \"hi\", \"tool_calls\": []}\n```  ",
       "{\"content\": \"hi\", \"tool_calls\": []}"},
      {"valid JSON comes back as written, even an array", "```\n[1, 2]\n```", "[1, 2]"},
      {"a number", " 42 ", "42"},
      {"fence without a line feed keeps its opener", "```{\"a\":1}```", "```{\"a\":1}"},
      {"last protocol-shaped object wins, compacted in key order",
       "First {\"x\": 1} then {\"tool_calls\": [], \"content\": \"a\"} and {\"y\": {}} done",
       "{\"content\":\"a\",\"tool_calls\":[]}"},
      {"protocol object nested in a non-protocol one", "x {\"wrap\": {\"name\": \"read\", \"input\": {}}} y",
       "{\"input\":{},\"name\":\"read\"}"},
      {"an object nested in the answer is part of it, not the answer",
       "Running: {\"tool_calls\":[{\"name\":\"bash\",\"arguments\":{\"meta\":{\"message\":\"hi\"}}}]}",
       "{\"tool_calls\":[{\"arguments\":{\"meta\":{\"message\":\"hi\"}},\"name\":\"bash\"}]}"},
      {"braces but no protocol object", "```rust\nfn main() { let v = vec![1]; if x { y(); } }\n```",
       "fn main() { let v = vec![1]; if x { y(); } }"},
      {"an object too deep to read is passed over",
       std::string("{\"content\":\"a\"} {\"content\":\"b\",\"x\":") + std::string(200, '[') + std::string(200, ']') + "}",
       "{\"content\":\"a\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_json_like_output(c.text), c.expected) << c.name;
}

// The keys tool_calls, tool_call and function_call count by presence, even with null or 1 as
// value. A string name needs a companion such as arguments, and content must be null or a string.
TEST(ToolProtocolJsonObject, RecognisesTheShapesOfAnAnswer) {
  struct Case {
    const char* json;
    bool expected;
  };
  const Case cases[] = {
      {R"({"tool_calls":null})", true},
      {R"({"tool_call":1})", true},
      {R"({"function_call":{}})", true},
      {R"({"name":"read","arguments":{}})", true},
      {R"({"name":"read","function":"x"})", true},
      {R"({"name":5,"arguments":{}})", false},
      {R"({"name":"read"})", false},
      {R"({"content":null})", true},
      {R"({"content":5})", false},
      {R"({"text":"a","message":5})", true},
      {R"({"text":"a","other":"b"})", false},
      {R"({"text":"a","name":"b"})", false},
      {R"({})", false},
      {R"([{"tool_calls":[]}])", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(looks_like_tool_protocol_json_object(nlohmann::json::parse(c.json)), c.expected) << c.json;
    EXPECT_EQ(looks_like_tool_protocol_json_candidate(std::string(" ") + c.json + "\n"), c.expected) << c.json;
  }
  // The object alone would pass; the word after it means the text as a whole is no longer one JSON
  // value.
  EXPECT_FALSE(looks_like_tool_protocol_json_candidate(R"({"content":null} trailing)"));
}

TEST(ExtractToolProtocolJsonCandidate, PrefersWholeTextThenLastFenceThenLastEmbeddedObject) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> expected;
  };
  // Results keep the spacing of the input, unlike the rewritten objects of
  // normalize_json_like_output. In the plan case the outer braces do not parse because x has no
  // value, so the search goes inside and takes the tool_call object. Where the outer object is
  // itself an answer, the calls inside it are passed over.
  const Case cases[] = {
      {"whole text", "  {\"content\": \"x\"}  ", "{\"content\": \"x\"}"},
      {"last fenced block over embedded objects",
       "{\"content\":\"prose\"} see\n```json\n{\"tool_calls\": []}\n```\nbye {\"content\":\"later\"}",
       "{\"tool_calls\": []}"},
      {"last embedded object, as written",
       "I will call {\"name\": \"read\", \"arguments\": {}} or maybe {\"name\": \"write\", \"input\": {\"a\": \"}\"}} now",
       "{\"name\": \"write\", \"input\": {\"a\": \"}\"}}"},
      {"embedded object inside another object is found", "{\"plan\": {\"tool_call\": {\"name\": \"read\"}}, \"x\": }",
       "{\"tool_call\": {\"name\": \"read\"}}"},
      {"the calls of an answer's list are not answers of their own",
       "Both: {\"tool_calls\": [{\"name\": \"read\", \"arguments\": {}}, {\"name\": \"bash\", \"arguments\": {}}]}\nok",
       "{\"tool_calls\": [{\"name\": \"read\", \"arguments\": {}}, {\"name\": \"bash\", \"arguments\": {}}]}"},
      {"the last outer answer wins over what an earlier one holds",
       "{\"tool_calls\": [], \"x\": {\"content\": \"a\"}} then {\"content\": \"b\", \"tool_calls\": null} and "
       "{\"tool_call\": {\"name\": \"read\", \"arguments\": {\"message\": \"c\"}}}",
       "{\"tool_call\": {\"name\": \"read\", \"arguments\": {\"message\": \"c\"}}}"},
      {"nothing protocol-shaped", "fn f() { g({\"a\": 1}); }", std::nullopt},
      {"blank", " \n ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(owned(extract_tool_protocol_json_candidate(c.text)), c.expected) << c.name;
}

// Braces are matched outside strings, and the balanced slice must then parse as JSON: {a: 1} fails
// there, and the valid object after it is not tried.
TEST(ExtractLeadingJsonObject, TakesTheBalancedObjectAtTheStart) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> expected;
  };
  // In the escaped case the backslash keeps the string open past its quote, so the next closing
  // brace is still text and the object ends at the brace before x.
  const Case cases[] = {
      {"closing brace inside a string, text after", " \n{\"a\": \"}{\", \"b\": [1]} and more", "{\"a\": \"}{\", \"b\": [1]}"},
      {"escaped quote in a string", R"({"a": "say \"}\""}x)", R"({"a": "say \"}\""})"},
      {"unclosed", "{\"a\": {\"b\": 1}", std::nullopt},
      {"not at the start", "x {\"a\": 1}", std::nullopt},
      {"balanced but not JSON", "{a: 1} {\"a\": 1}", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(owned(extract_leading_json_object(c.text)), c.expected) << c.name;
}

}  // namespace
}  // namespace zarn::tool_protocol
