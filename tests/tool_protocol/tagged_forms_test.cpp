/*
 * Checks how a tool call is read from text that carries a tool_call marker instead of plain
 * protocol JSON. The reader takes the last marker, tries the forms that may follow it, and matches
 * the result against the tools of the request. The outcome has three kinds that callers must keep
 * apart: a call, no call because the text is not one, and an error because a marked call is
 * broken. The final test covers two text helpers for stray closers and closing tags.
 */
#include <gtest/gtest.h>

#include "src/tool_protocol/tagged_forms.hpp"
#include "tests/tool_protocol/tool_fixtures.hpp"

namespace zarn::tool_protocol {
namespace {

using testing::coding_tools;
using testing::request_with;

using testing::kShellDescriptionMember;

// The id is compared too, because it shows whether the marker's header was kept or a new id was
// drawn.
struct ExpectedCall {
  std::string id;
  std::string name;
  std::string arguments;
};

TEST(TaggedToolCall, ReadsEachShapeAfterTheLastMarker) {
  const auto request = request_with(coding_tools());
  struct Case {
    const char* name;
    std::string text;
    std::optional<ExpectedCall> expected;
  };
  // A header such as abc or call_bash is kept as the id, but an empty header or a bare tool name
  // such as write draws a new one. Argument elements are typed as well as named: offset arrives as
  // the number 3, not as a string. A lone command element is enough to pick bash, while filePath
  // belongs to several tools and so picks none. The JSON body after the write header passes
  // without content, since that form is not checked for required arguments.
  const Case cases[] = {
      {"function shape after [ keeps the header as id", "[tool_call: abc] read({\"offset\": 1, \"filePath\": \"a\"})",
       ExpectedCall{"abc", "read", R"({"filePath":"a","offset":1})"}},
      {"empty header after < draws an id", "<tool_call:> read({\"filePath\":\"a\"})", ExpectedCall{"call_1", "read", R"({"filePath":"a"})"}},
      {"only the later of two markers is read",
       "[tool_call:a] read({\"filePath\":\"x\"})\n[tool_calls:b] read({\"filePath\":\"y\"})",
       ExpectedCall{"b", "read", R"({"filePath":"y"})"}},
      {"stray closers before the parenthesis", "[tool_call:] read({\"filePath\":\"a\"} ]>} )", ExpectedCall{"call_1", "read", R"({"filePath":"a"})"}},
      {"parentheses inside a JSON string", "[tool_call:] read({\"filePath\":\"a (1)).rs\"})",
       ExpectedCall{"call_1", "read", R"({"filePath":"a (1)).rs"})"}},
      {"calls run together end at the next marker member",
       "[tool_call:1] read({\"filePath\":\"a\"},\"tool_call:2\": \"write\"})", ExpectedCall{"1", "read", R"({"filePath":"a"})"}},
      {"element named after the tool with argument elements",
       "<tool_call:h1>\n<read><filePath>a</filePath><offset>3</offset></read>", ExpectedCall{"h1", "read", R"({"filePath":"a","offset":3})"}},
      {"element holding a JSON object is normalised", "<tool_call:id7><bash>{\"command\":\"ls\"}</bash>",
       ExpectedCall{"id7", "bash", std::string(R"({"command":"ls",)") + std::string(kShellDescriptionMember) + "}"}},
      {"element closed by the wrapper's closing tag", "<tool_call:><read><filePath>a</filePath></tool_call>",
       ExpectedCall{"call_1", "read", R"({"filePath":"a"})"}},
      {"header names the tool, name element names the argument", "[tool_call:call_bash] <name>command></name> ls -la",
       ExpectedCall{"call_bash", "bash", std::string(R"({"command":"ls -la",)") + std::string(kShellDescriptionMember) + "}"}},
      {"header names the tool, JSON body kept unnormalised", "[tool_call:write] {\"filePath\":\"a\"}",
       ExpectedCall{"call_1", "write", R"({"filePath":"a"})"}},
      {"header names the tool, argument elements", "[tool_call:read] <filePath>a</filePath></tool_call>",
       ExpectedCall{"call_1", "read", R"({"filePath":"a"})"}},
      {"argument elements closed by the matching marker", "<tool_call:x>\n<command>ls</command>\n</tool_call:x>",
       ExpectedCall{"x", "bash", std::string(R"({"command":"ls",)") + std::string(kShellDescriptionMember) + "}"}},
      {"marker inside a <tool_call> wrapper, read when the whole text gives nothing",
       "<tool_call>[tool_call:read] {\"filePath\":\"a\"}</tool_call> trailing words", ExpectedCall{"call_1", "read", R"({"filePath":"a"})"}},
      {"wrapped arguments that several tools declare", "<tool_call:x><filePath>a</filePath></tool_call:x>", std::nullopt},
      {"a tool that is not offered", "[tool_call:] fly({\"to\":\"moon\"})", std::nullopt},
      {"header naming no tool and no shape", "[tool_call: hello] just prose", std::nullopt},
      {"no marker", "tool_call: read({\"filePath\":\"a\"})", std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh counter for each case makes the first drawn id call_1, whatever ran before.
    const auto ids = testing::counting_ids();
    const auto found = synthesize_tagged_tool_call_from_text(c.text, request, ids);
    // Text that holds no call is still a success with no value inside, so this check comes before
    // the expected value is looked at.
    ASSERT_TRUE(found.ok()) << c.name << ": " << found.error().message();
    if (!c.expected) {
      EXPECT_EQ(found.value(), std::nullopt) << c.name;
      continue;
    }
    ASSERT_TRUE(found.value().has_value()) << c.name;
    EXPECT_EQ(found.value()->id, c.expected->id) << c.name;
    EXPECT_EQ(found.value()->function.name, c.expected->name) << c.name;
    EXPECT_EQ(found.value()->function.arguments, c.expected->arguments) << c.name;
  }
}

TEST(TaggedToolCall, FailsOnBrokenArgumentsOfAMarkedCall) {
  const auto request = request_with(coding_tools());
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  // Once a marker and an offered tool are recognised, bad arguments are an error and not a reason
  // to treat the text as prose. The wording depends on the form: an element closed by its own tag
  // reports a direct call, one closed by the wrapper's tag a tagged call. The last case gives
  // write the same lone filePath as the JSON form above, yet here it fails because elements have
  // to fit the tool.
  const Case cases[] = {
      {"text after the object inside the parentheses", "[tool_call:] read({\"filePath\":\"a\"} extra)",
       "tool call 'read' arguments were not valid JSON"},
      {"unquoted keys", "[tool_call:] read({filePath: a})", "tool call 'read' arguments were not valid JSON"},
      {"array arguments", "[tool_call:] read([\"a\"])", "tool call 'read' arguments must be a JSON object"},
      {"element missing a required argument", "<tool_call:><write><filePath>a</filePath></write>",
       "direct xml tool call was missing required arguments"},
      {"wrapped element missing a required argument", "<tool_call:><write><filePath>a</filePath></tool_call>",
       "tagged xml tool call was missing required arguments"},
      {"header-named body that does not fit the tool", "[tool_call:write] <filePath>a</filePath>",
       "tagged xml tool call did not match the requested tool"},
  };
  for (const auto& c : cases) {
    const auto found = synthesize_tagged_tool_call_from_text(c.text, request, testing::counting_ids());
    ASSERT_FALSE(found.ok()) << c.name;
    // The first entry of the chain is the outer message; a cause, if there is one, follows it.
    EXPECT_EQ(found.error().chain().front(), c.message) << c.name;
  }
  const auto chained = synthesize_tagged_tool_call_from_text("[tool_call:] read({a})", request, testing::counting_ids());
  ASSERT_FALSE(chained.ok());
  EXPECT_EQ(chained.error().chain().size(), 2U);  // the JSON reader's message is the cause
}

// The text is a well-formed call to an offered tool, so the tool choice alone decides that nothing
// is read from it.
TEST(TaggedToolCall, YieldsNothingWhenToolChoiceIsNone) {
  const auto request = testing::with_choice(request_with(coding_tools()), models::ChatToolChoiceMode::None);
  const auto found = synthesize_tagged_tool_call_from_text("[tool_call:a] read({\"filePath\":\"x\"})", request,
                                                           testing::counting_ids());
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value(), std::nullopt);
}

// Stray closers are cut just when nothing else follows the object; the x in the second case leaves
// the text as it was. The brace inside the string does not end the object, and text with no
// complete object is merely trimmed.
TEST(TrimTrailingJsonCloserNoise, CutsOnlyCloserCharactersAfterTheObject) {
  EXPECT_EQ(trim_trailing_json_closer_noise("  {\"a\":\"}\"} ]> } ) "), "{\"a\":\"}\"}");
  EXPECT_EQ(trim_trailing_json_closer_noise("{\"a\":1} x"), "{\"a\":1} x");
  EXPECT_EQ(trim_trailing_json_closer_noise("{\"a\":1"), "{\"a\":1");
  EXPECT_EQ(trim_trailing_json_closer_noise(" no object "), "no object");
  // Both spellings of the closing tag count and the earliest one wins, so the result is 2, the
  // offset just after ab.
  EXPECT_EQ(find_tagged_wrapper_close_start("ab</tool_calls>x</tool_call>"), 2U);
  EXPECT_EQ(find_tagged_wrapper_close_start("ab</tool>"), std::nullopt);
}

}  // namespace
}  // namespace zarn::tool_protocol
