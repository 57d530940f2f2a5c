/*
 * Checks how JSON that a model wrote becomes a tool call, from a loose object to a name with
 * normalized arguments. Parsing resolves the name against the offered tools and reports errors as
 * a chain, normalizing fills defaults and checks required members, and synthesizing adds an id and
 * refuses names that are not offered. Objects without a call can still carry plain text, which the
 * last test extracts. Most tests walk a table whose JSON is kept as text and parsed per case.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <variant>

#include "src/tool_protocol/tool_call_values.hpp"
#include "tests/tool_protocol/tool_fixtures.hpp"

namespace zarn::tool_protocol {
namespace {

using nlohmann::json;
using testing::coding_tools;
using testing::tool;

using testing::kShellDescriptionMember;

struct ExpectedParse {
  // The alternative held here decides whether expect_parse demands success or failure.
  std::variant<ParsedToolCall, std::string> result;  // the call, or the outermost error message
};

// A failed ASSERT returns from this helper only, so a loop that calls it goes on with its next
// case.
void expect_parse(const char* name, const json& value, std::span<const models::ChatToolDefinition> tools,
                  const ExpectedParse& expected) {
  const auto parsed = parse_tool_call_value_with_allowed_tools(value, tools);
  // Null when the case expects an error message, which selects the other branch.
  if (const auto* call = std::get_if<ParsedToolCall>(&expected.result)) {
    ASSERT_TRUE(parsed.ok()) << name << ": " << parsed.error().message();
    EXPECT_EQ(parsed.value(), *call) << name;
  } else {
    // The streamed text is evaluated only when the assertion fails, that is, when a value exists
    // to print.
    ASSERT_FALSE(parsed.ok()) << name << ": " << parsed.value().name << " " << parsed.value().arguments;
    // Compares the outermost message alone, so a case need not repeat the JSON reader's wording
    // that may follow it in the chain.
    EXPECT_EQ(parsed.error().chain().front(), std::get<std::string>(expected.result)) << name;
  }
}

// An explicit "name" may be unknown to the offered tools: "fly" passes with its arguments
// unchecked. An alias such as "tool" counts only if its value is offered, so {"tool":"fly"} ends
// as an entry without a name.
TEST(ParseToolCallValue, ResolvesEveryShapeToAnOfferedTool) {
  const auto tools = coding_tools();
  // The serialized object lists its keys in sorted order, so "command" comes before "description"
  // whatever order the input had.
  const std::string bash_ls = std::string(R"({"command":"ls -la",)") + std::string(kShellDescriptionMember) + "}";
  struct Case {
    const char* name;
    const char* value;
    ExpectedParse expected;
  };
  // Without an arguments member the remaining members are gathered, and the alias itself stays
  // among them: " read " is trimmed to find the tool but keeps its spaces as an argument. For
  // cargo, "build --release" becomes "cargo build --release", while "cargo test" gets no second
  // prefix. A shell name turns into bash only with a non-blank command: "  ls -la " is trimmed to
  // "ls -la", but "sh" with two spaces stays "sh".
  const Case cases[] = {
      {"function-calling shape, arguments as a JSON string",
       R"({"id":"model-id","type":"function","function":{"name":"read","arguments":"{\"offset\": 2, \"filePath\": \"a.rs\"}"}})",
       {ParsedToolCall{"read", R"({"filePath":"a.rs","offset":2})"}}},
      {"flat shape", R"({"name":"read","arguments":{"filePath":"a.rs","offset":2}})",
       {ParsedToolCall{"read", R"({"filePath":"a.rs","offset":2})"}}},
      {"input stands in for arguments", R"({"name":"read","input":{"filePath":"a"}})", {ParsedToolCall{"read", R"({"filePath":"a"})"}}},
      {"parameters inside function", R"({"function":{"name":"read","parameters":{"filePath":"a"}}})",
       {ParsedToolCall{"read", R"({"filePath":"a"})"}}},
      {"members of function gathered", R"({"function":{"name":"read","filePath":"a"}})", {ParsedToolCall{"read", R"({"filePath":"a"})"}}},
      {"a non-object function is ignored", R"({"function":"x","name":"read","arguments":{"filePath":"a"}})",
       {ParsedToolCall{"read", R"({"filePath":"a"})"}}},
      {"tool alias keeps its member among the gathered arguments", R"({"tool":" read ","filePath":"a"})",
       {ParsedToolCall{"read", R"({"filePath":"a","tool":" read "})"}}},
      {"object keyed by the tool's name", R"({"read":{"filePath":"a"}})", {ParsedToolCall{"read", R"({"filePath":"a"})"}}},
      {"explicit name wins over an alias", R"({"name":"read","tool_name":"bash","filePath":"a"})",
       {ParsedToolCall{"read", R"({"filePath":"a","tool_name":"bash"})"}}},
      {"other letter case takes the offered spelling", R"({"name":"READ","arguments":{"filePath":"a"}})",
       {ParsedToolCall{"read", R"({"filePath":"a"})"}}},
      {"cargo becomes bash", R"({"name":"cargo","arguments":{"command":"build --release"}})",
       {ParsedToolCall{"bash", std::string(R"({"command":"cargo build --release",)") + std::string(kShellDescriptionMember) + "}"}}},
      {"cargo already prefixed", R"({"name":"cargo","arguments":{"command":"cargo test"}})",
       {ParsedToolCall{"bash", std::string(R"({"command":"cargo test",)") + std::string(kShellDescriptionMember) + "}"}}},
      {"shell with cmd", R"({"name":"shell","arguments":{"cmd":"  ls -la "}})", {ParsedToolCall{"bash", bash_ls}}},
      {"bash gets its default description", R"({"name":"bash","arguments":{"command":"ls -la"}})", {ParsedToolCall{"bash", bash_ls}}},
      {"shell name without a command stays", R"({"name":"sh","arguments":{"command":"  "}})",
       {ParsedToolCall{"sh", R"({"command":"  "})"}}},
      {"unknown tool keeps its arguments unchecked", R"({"name":"fly","arguments":"{\"b\": 1, \"a\": [2]}"})",
       {ParsedToolCall{"fly", R"({"a":[2],"b":1})"}}},
      {"missing required argument", R"({"name":"write","arguments":{"filePath":"a"}})",
       {std::string("tool call 'write' is missing required arguments")}},
      {"null arguments", R"({"name":"read","arguments":null})", {std::string("tool call 'read' arguments must be a JSON object")}},
      {"arguments string holding an array", R"({"name":"read","arguments":"[1]"})",
       {std::string("tool call 'read' arguments must be a JSON object")}},
      {"arguments string that is not JSON", R"({"name":"read","arguments":"{filePath: a}"})",
       {std::string("tool call 'read' arguments string was not valid JSON")}},
      {"no arguments at all", R"({"name":"read","id":"x","type":"function"})", {std::string("tool call 'read' is missing arguments")}},
      {"alias value that is not offered", R"({"tool":"fly","filePath":"a"})",
       {std::string("tool call entries must include a non-empty name")}},
      {"blank name", R"({"name":"  ","arguments":{}})", {std::string("tool call entries must include a non-empty name")}},
      {"empty object", R"({})", {std::string("tool call entries must include a non-empty name")}},
      {"not an object", R"(["read"])", {std::string("tool call entries must be JSON objects")}},
  };
  // Each text must itself be valid JSON, since json::parse throws otherwise. Broken arguments
  // therefore sit inside a JSON string, as in "{filePath: a}".
  for (const auto& c : cases) expect_parse(c.name, json::parse(c.value), tools, c.expected);
}

// The renaming needs bash among the offered tools. With only "read" offered, "sh" keeps its name
// and gets no description either.
TEST(ParseToolCallValue, LeavesShellNamesAloneWhenBashIsNotOffered) {
  const std::vector tools{tool("read")};
  expect_parse("sh without bash", json::parse(R"({"name":"sh","arguments":{"command":"ls"}})"), tools,
               {ParsedToolCall{"sh", R"({"command":"ls"})"}});
}

// The outer text is valid JSON; only the arguments string inside it is broken, by "tru".
TEST(ParseToolCallValue, ChainsTheReadersErrorUnderItsOwnMessage) {
  const auto tools = coding_tools();
  const auto parsed =
      parse_tool_call_value_with_allowed_tools(json::parse(R"({"name":"read","arguments":"{\"a\": tru}"})"), tools);
  ASSERT_FALSE(parsed.ok());
  // One entry is the fixed message and the other the reader's own. message() joins them with ": ",
  // and only the start of the reader's part is compared.
  ASSERT_EQ(parsed.error().chain().size(), 2U);
  EXPECT_TRUE(parsed.error().message().starts_with("tool call 'read' arguments string was not valid JSON: parse error"))
      << parsed.error().message();
}

TEST(SchemaArgumentNames, ListsRequiredThenRemainingPropertiesInKeyOrder) {
  // Required names come first as written: "c", then "b", with the second "c" and the number 5
  // skipped. Of the properties only "a" is then left, which gives c, b, a.
  const auto definition = tool("t", R"({"properties":{"b":{},"a":{},"c":{}},"required":["c","c","b",5]})");
  EXPECT_EQ(schema_argument_names(definition.function), (std::vector<std::string>{"c", "b", "a"}));
  // A schema that is not an object, or no schema at all, gives no names instead of an error.
  EXPECT_TRUE(schema_argument_names(tool("t", "[1]").function).empty());
  EXPECT_TRUE(schema_argument_names(tool("t").function).empty());
}

TEST(NormalizeToolArguments, FillsShellDescriptionAndChecksRequiredNames) {
  const auto tools = coding_tools();
  // Picked by position: coding_tools lists read, write, bash, edit, so reordering that list would
  // break the indexes used here.
  const auto& bash = tools[2].function;
  EXPECT_EQ(normalize_tool_arguments(bash, json{{"command", "ls"}}),
            (json{{"command", "ls"}, {"description", kDefaultShellDescription}}));
  EXPECT_EQ(normalize_tool_arguments(bash, json{{"command", "ls"}, {"description", "mine"}}),
            (json{{"command", "ls"}, {"description", "mine"}}));
  // A missing required member makes the whole result empty; the description alone is not enough.
  EXPECT_EQ(normalize_tool_arguments(bash, json{{"description", "x"}}), std::nullopt);
  // A "bash" whose schema does not declare a description gets none.
  EXPECT_EQ(normalize_tool_arguments(tool("bash", R"({"required":["command"]})").function, json{{"command", "ls"}}),
            (json{{"command", "ls"}}));
  // Types are not checked and extra members stay.
  EXPECT_EQ(normalize_tool_arguments(tools[0].function, json{{"filePath", 5}, {"x", true}}),
            (json{{"filePath", 5}, {"x", true}}));
}

TEST(SynthesizeToolCallFromObject, TakesTheCallAnAnswerCarries) {
  const auto tools = coding_tools();
  struct Case {
    const char* name;
    const char* object;
    // Empty together with an empty `error` means that the object simply carries no call.
    std::optional<models::ChatToolCall> call;
    // When not empty, the case expects a failure and `call` is not looked at.
    std::string error;
  };
  const auto call = [](std::string id, std::string name, std::string arguments) {
    models::ChatToolCall c;
    c.id = std::move(id);
    c.function.name = std::move(name);
    c.function.arguments = std::move(arguments);
    return c;
  };
  // The model's own id "abc" is replaced by a drawn one. "fly", which plain parsing lets through,
  // is an error here, and a wrapper member of the wrong type fails with the parser's message
  // instead of counting as no call.
  const Case cases[] = {
      {"tool_call member", R"({"content":"x","tool_call":{"name":"read","arguments":{"filePath":"a"}}})",
       call("call_1", "read", R"({"filePath":"a"})"), ""},
      {"function_call member", R"({"function_call":{"name":"read","arguments":"{\"filePath\":\"a\"}"}})",
       call("call_1", "read", R"({"filePath":"a"})"), ""},
      {"tool_protocol member", R"({"tool_protocol":{"read":{"filePath":"a"}}})", call("call_1", "read", R"({"filePath":"a"})"), ""},
      {"the object itself, its own id discarded", R"({"id":"abc","name":"read","input":{"filePath":"a"}})",
       call("call_1", "read", R"({"filePath":"a"})"), ""},
      {"no call", R"({"content":"just text"})", std::nullopt, ""},
      {"a name that is not offered", R"({"name":"fly","arguments":{}})", std::nullopt,
       "tool call 'fly' was not advertised by the control plane"},
      {"inner error passes through", R"({"tool_call":[]})", std::nullopt, "tool call entries must be JSON objects"},
  };
  for (const auto& c : cases) {
    // A new counter per case, so every expected call can be call_1.
    const auto ids = testing::counting_ids();
    const auto found = synthesize_tool_call_from_object(json::parse(c.object), tools, ids);
    if (!c.error.empty()) {
      ASSERT_FALSE(found.ok()) << c.name;
      EXPECT_EQ(found.error().message(), c.error) << c.name;
      // A failed result has no value to compare, so the case ends here.
      continue;
    }
    ASSERT_TRUE(found.ok()) << c.name << ": " << found.error().message();
    EXPECT_EQ(found.value(), c.call) << c.name;
  }
}

TEST(ExtractTextualContentFromObject, TakesTheFirstTextThatSurvivesCleaning) {
  // "message" holds only colour codes and a space, so nothing is left of it after cleaning, and
  // "text" is a number. " out " is then trimmed and taken ahead of "response".
  EXPECT_EQ(extract_textual_content_from_object(
                json::parse(R"({"message":"\u001b[31m \u001b[0m","text":5,"output":" out ","response":"r"})")),
            "out");
  EXPECT_EQ(extract_textual_content_from_object(json::parse(R"({"result":"done","content":"c"})")), "done");
  // "content" alone does not count as such a text.
  EXPECT_EQ(extract_textual_content_from_object(json::parse(R"({"content":"c"})")), std::nullopt);
}

}  // namespace
}  // namespace zarn::tool_protocol
