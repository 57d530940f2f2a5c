/*
 * Checks the steps that turn XML-like model text into tool arguments: two readers split text into
 * name and value fields, a coercer types a value by the tool's schema, a builder joins fields into
 * one JSON object, and two matchers pick the tool the fields belong to. Refusal looks different at
 * each step: the strict reader gives an empty list, the builder and matchers give nullopt, and the
 * coercer hands the text back as a JSON string. The tools come from shared fixtures, whose order
 * and schemas the later tests depend on.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/tool_protocol/xml_arguments.hpp"
#include "tests/tool_protocol/tool_fixtures.hpp"

namespace zarn::tool_protocol {
namespace {

using nlohmann::json;
using testing::coding_tools;
using testing::tool;
using Fields = XmlArgumentFields;

// The whole text has to be elements and white space, otherwise even the good elements are dropped:
// "<path>a</path><content>b" gives no fields, not path alone. Values lose their outer white space,
// so the line feeds around "fn a() {}" go.
TEST(XmlArgumentFields, StrictReaderTakesOnlyWholeElementSequences) {
  struct Case {
    const char* name;
    std::string text;
    Fields expected;
  };
  const Case cases[] = {
      {"two elements on two lines", " <path>src/a.rs</path>\n<content>\nfn a() {}\n</content> ",
       {{"path", "src/a.rs"}, {"content", "fn a() {}"}}},
      {"value holding other elements ends at its own closing tag", "<content><b>x</b></content>", {{"content", "<b>x</b>"}}},
      {"repeated names kept in order", "<a>1</a><a>2</a>", {{"a", "1"}, {"a", "2"}}},
      {"a word between elements", "<path>a</path> and <content>b</content>", {}},
      {"tag with an attribute", "<path kind=\"file\">a</path>", {}},
      {"unclosed element after a good one", "<path>a</path><content>b", {}},
      {"stray closing tag", "</path><path>a</path>", {}},
      {"empty", "  ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_xml_argument_fields(c.text), c.expected) << c.name;
}

// Unlike the strict reader, this one keeps what it read before the text went bad: "<a>1</a><b>2"
// still gives a=1. A name element that wrongly encloses the arguments is split into its leading
// text and the inner elements, so the tool name comes out as a field of its own.
TEST(XmlArgumentFields, LooseReaderSplitsNameWrappersAndSkipsNoise) {
  struct Case {
    const char* name;
    std::string text;
    Fields expected;
  };
  const Case cases[] = {
      {"name element holding the argument elements", "<name>read<path>a.rs</path></name>", {{"name", "read"}, {"path", "a.rs"}}},
      {"tool_name element with a stray >", "<tool_name>write><path>a</path><content>b</content></tool_name>",
       {{"tool_name", "write"}, {"path", "a"}, {"content", "b"}}},
      {"prose and stray closers skipped", "Sure. </x> <name>bash</name> then <command>ls</command> ok",
       {{"name", "bash"}, {"command", "ls"}}},
      {"an element with an attribute ends the reading", "<path>a</path><content kind=\"x\">b</content><z>c</z>",
       {{"path", "a"}}},
      {"unclosed element keeps what came before", "<a>1</a><b>2", {{"a", "1"}}},
      {"empty value kept", "<a></a>", {{"a", ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_loose_xml_argument_fields(c.text), c.expected) << c.name;
}

TEST(XmlAttributeValue, ReadsTheDoubleQuotedNameAttribute) {
  EXPECT_EQ(extract_xml_attribute_value("<invoke name=\" read \">"), "read");
  EXPECT_EQ(extract_xml_attribute_value("<parameter toolname=\"x\">"), "x");  // a plain substring match
  // Single quotes are not recognised, and a value without its closing quote counts as absent
  // instead of running to the end of the tag.
  EXPECT_EQ(extract_xml_attribute_value("<invoke name='read'>"), std::nullopt);
  EXPECT_EQ(extract_xml_attribute_value("<invoke name=\"read>"), std::nullopt);
}

TEST(CoerceXmlToolArgumentValue, ConvertsToTheDeclaredType) {
  const auto typed = tool("t", R"({"properties":{
      "n":{"type":"number"},"i":{"type":"integer"},"b":{"type":"boolean"},
      "s":{"type":"string"},"many":{"type":["integer","null"]},"untyped":{}}})");
  struct Case {
    const char* name;
    const char* value;
    // Text that does not convert is expected as a JSON string, so 42 and "42" are different
    // outcomes here.
    json expected;
  };
  // A value converts only if the complete text is a number: "42abc" and "12 " stay strings. One
  // leading plus is accepted, but a second sign is not. Numbers out of range stay text as well:
  // 99999999999999999999 exceeds 64 bits and 1e999 exceeds a double. JSON has no form for inf or
  // nan.
  const Case cases[] = {
      {"i", "42", 42},           {"i", "-7", -7},           {"i", "+7", 7},
      {"i", "4.2", "4.2"},       {"i", "42abc", "42abc"},   {"i", "99999999999999999999", "99999999999999999999"},
      {"n", "1e3", 1000.0},      {"n", "-0.5", -0.5},       {"n", ".5", 0.5},
      {"n", "+2", 2.0},          {"n", "inf", "inf"},       {"n", "nan", "nan"},
      {"n", "1e999", "1e999"},   {"n", "0x10", "0x10"},     {"n", "12 ", "12 "},
      {"n", "+-1", "+-1"},       {"n", "++1", "++1"},       {"n", "-+1", "-+1"},
      {"n", "--1", "--1"},       {"n", "+", "+"},           {"i", "+-7", "+-7"},
      {"i", "-+7", "-+7"},       {"i", "+", "+"},
      {"b", "true", true},       {"b", "false", false},     {"b", "True", "True"},
      {"s", "42", "42"},         {"many", "42", "42"},      {"untyped", "42", "42"},
      {"unknown", "42", "42"},
  };
  for (const auto& c : cases) {
    const json value = coerce_xml_tool_argument_value(typed, c.name, c.value);
    EXPECT_EQ(value, c.expected) << c.name << " " << c.value;
    // The JSON library compares numbers by value across kinds, so 1000 equals 1000.0. Without this
    // second check, "1e3" could come back as an integer for a number field and still pass.
    EXPECT_EQ(value.type(), c.expected.type()) << c.name << " " << c.value;
  }
  EXPECT_EQ(coerce_xml_tool_argument_value(tool("t"), "i", "1"), "1");
}

TEST(BuildSpecificXmlToolArguments, AcceptsDeclaredFieldsOrOneJsonObject) {
  const auto tools = coding_tools();
  // Tools are taken by position, so reordering the fixture list would run these cases against
  // other schemas.
  const auto& read = tools[0];
  const auto& bash = tools[2];
  EXPECT_EQ(build_specific_xml_tool_arguments(read, {{"filePath", "a"}, {"offset", "3"}}), R"({"filePath":"a","offset":3})");
  // The description was not among the fields: the builder adds it for this tool.
  EXPECT_EQ(build_specific_xml_tool_arguments(bash, {{"command", "ls"}}),
            R"({"command":"ls","description":"Execute suggested shell command"})");
  // The readers keep repeated names, and the builder settles them: the last value wins.
  EXPECT_EQ(build_specific_xml_tool_arguments(read, {{"filePath", "a"}, {"filePath", "b"}}), R"({"filePath":"b"})");
  EXPECT_EQ(build_specific_xml_tool_arguments(read, {{"filePath", "a"}, {"mode", "x"}}), std::nullopt);
  EXPECT_EQ(build_specific_xml_tool_arguments(read, {{"offset", "1"}}), std::nullopt);  // required filePath missing
  EXPECT_EQ(build_specific_xml_tool_arguments(read, {}), std::nullopt);
  // Under this field name the value is read as the complete arguments object and written back
  // compactly; text that is not JSON is refused.
  EXPECT_EQ(build_specific_xml_tool_arguments(read, {{"actual_parameter_name", " {\"filePath\": \"a\"} "}}),
            R"({"filePath":"a"})");
  EXPECT_EQ(build_specific_xml_tool_arguments(read, {{"actual_parameter_name", "a.rs"}}), std::nullopt);
  // A tool that declares nothing takes whatever fields it is given.
  EXPECT_EQ(build_specific_xml_tool_arguments(tool("t"), {{"x", "1"}}), R"({"x":"1"})");
}

TEST(MatchWrappedXmlToolArguments, NeedsExactlyOneToolDeclaringEveryField) {
  const auto tools = coding_tools();
  EXPECT_EQ(match_wrapped_xml_tool_arguments({{"command", "ls"}}, tools),
            (ParsedToolCall{"bash", R"({"command":"ls","description":"Execute suggested shell command"})"}));
  // Keys come out in alphabetical order, so content precedes filePath although the fields arrive
  // the other way round.
  EXPECT_EQ(match_wrapped_xml_tool_arguments({{"filePath", "a"}, {"content", "b"}}, tools),
            (ParsedToolCall{"write", R"({"content":"b","filePath":"a"})"}));
  // read, write and edit all declare filePath.
  EXPECT_EQ(match_wrapped_xml_tool_arguments({{"filePath", "a"}}, tools), std::nullopt);
  // Both tools declare the same two fields, so nothing tells them apart and the match is refused
  // instead of going to the first one offered.
  const std::vector both{tool("write", R"({"properties":{"path":{},"content":{}}})"),
                         tool("create", R"({"properties":{"path":{},"content":{}}})")};
  EXPECT_EQ(match_wrapped_xml_tool_arguments({{"path", "a"}, {"content", "b"}}, both), std::nullopt);
  EXPECT_EQ(match_wrapped_xml_tool_arguments({{"nope", "a"}}, tools), std::nullopt);
  EXPECT_EQ(match_wrapped_xml_tool_arguments({{"filePath", "a"}, {"content", "b"}, {"oldString", "c"}}, tools),
            std::nullopt);  // edit declares these but misses newString
}

TEST(MatchGenericWrappedXmlToolArguments, TakesTheToolANameFieldNames) {
  const auto tools = coding_tools();
  EXPECT_EQ(match_generic_wrapped_xml_tool_arguments({{"tool_name", "  read "}, {"filePath", "a"}, {"offset", "2"}}, tools),
            (ParsedToolCall{"read", R"({"filePath":"a","offset":2})"}));
  // The first name field in order decides, wherever it stands. The later tool_name is left out of
  // the arguments and does not count as an undeclared field, which would make the result nullopt.
  EXPECT_EQ(match_generic_wrapped_xml_tool_arguments({{"filePath", "a"}, {"name", "read"}, {"tool_name", "bash"}}, tools),
            (ParsedToolCall{"read", R"({"filePath":"a"})"}));
  EXPECT_EQ(match_generic_wrapped_xml_tool_arguments({{"name", "fly"}, {"filePath", "a"}}, tools), std::nullopt);
  // With the name taken out no fields remain, and read cannot do without filePath.
  EXPECT_EQ(match_generic_wrapped_xml_tool_arguments({{"name", "read"}}, tools), std::nullopt);
  EXPECT_EQ(match_generic_wrapped_xml_tool_arguments({{"name", "read"}, {"offset", "1"}}, tools), std::nullopt);
}

}  // namespace
}  // namespace zarn::tool_protocol
