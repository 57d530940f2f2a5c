/*
 * Exercises four ways of making structured tool calls from XML-like model text: invoke elements,
 * elements named after a tool, a wrapper element, and loose fields anywhere in the text. Each
 * function takes the text, the request with its offered tools and a source of ids; the tests
 * flatten the resulting calls to "name arguments" strings, so that tool, order and JSON are
 * compared together. The forms differ in what they forgive and in whether they normalise
 * arguments, so the same bash command is expected with a description in some tests and without it
 * in others.
 */
#include <gtest/gtest.h>

#include "src/tool_protocol/xml_forms.hpp"
#include "tests/tool_protocol/tool_fixtures.hpp"

namespace zarn::tool_protocol {
namespace {

using testing::coding_tools;
using testing::request_with;
using testing::tool;

using testing::kShellDescriptionMember;

// "name arguments" of each call, in order; ids are checked where they matter.
std::vector<std::string> described(const std::vector<models::ChatToolCall>& calls) {
  std::vector<std::string> out;
  for (const auto& call : calls) out.push_back(call.function.name + " " + call.function.arguments);
  return out;
}

// No call becomes an empty list, so the single-call forms can share the expectation tables of the
// forms that return several.
std::vector<std::string> described(const std::optional<models::ChatToolCall>& call) {
  if (!call) return {};
  return described(std::vector{*call});
}

TEST(InvokeXmlToolCalls, ReadsInvokeElementsInTextOrder) {
  auto request = request_with(coding_tools());
  const std::string read_then_edit =
      "<invoke name=\"read\">\n<parameter name=\"filePath\">a.rs</parameter>\n<parameter name=\"offset\">2</parameter>\n</invoke>\n"
      "<invoke name=\"edit\"><parameter name=\"filePath\">a.rs</parameter><parameter name=\"oldString\">x</parameter>"
      "<parameter name=\"newString\">y</parameter></invoke>";
  const std::vector<std::string> both{R"(read {"filePath":"a.rs","offset":2})",
                                      R"(edit {"filePath":"a.rs","newString":"y","oldString":"x"})"};
  // The request has not turned parallel calls on, and edit changes files, so the reply is cut down
  // to that one call and the read before it is dropped. With parallel calls on, the same text
  // gives both.
  EXPECT_EQ(described(synthesize_invoke_xml_tool_calls_from_text(read_then_edit, request, testing::counting_ids())),
            std::vector<std::string>{both[1]});
  request.parallel_tool_calls = true;
  const auto ids = testing::counting_ids();
  const auto parallel = synthesize_invoke_xml_tool_calls_from_text(read_then_edit, request, ids);
  EXPECT_EQ(described(parallel), both);
  // Stops the test here on a wrong count, because the next lines index the vector.
  ASSERT_EQ(parallel.size(), 2U);
  EXPECT_EQ(parallel[0].id, "call_1");
  EXPECT_EQ(parallel[1].id, "call_2");
}

TEST(InvokeXmlToolCalls, KeepsEveryCallWhenNoneChangesFilesAndStopsAtTheFirstBadElement) {
  const auto request = request_with(coding_tools());
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> expected;
  };
  // An element that cannot become a call ends the scan but leaves earlier calls in place: with
  // read, fly, bash, only read comes out, since fly is not offered and bash is not reached. This
  // form does not insist on required arguments either: write passes with filePath alone, while the
  // direct form refuses the same call.
  const Case cases[] = {
      {"read and bash without parallel calls",
       "<invoke name=\"read\"><parameter name=\"filePath\">a</parameter></invoke>"
       "<invoke name=\"bash\"><parameter name=\"command\">ls</parameter></invoke>",
       {R"(read {"filePath":"a"})", R"(bash {"command":"ls"})"}},
      {"empty parameters dropped, unnamed tags skipped, arguments not normalised",
       "<invoke name=\"write\"><parameter>x</parameter><parameter name=\"filePath\">a</parameter>"
       "<parameter name=\"content\"> </parameter></invoke>",
       {R"(write {"filePath":"a"})"}},
      {"an invoke whose parameters are all empty ends the scan",
       "<invoke name=\"read\"><parameter name=\"filePath\"></parameter></invoke>"
       "<invoke name=\"bash\"><parameter name=\"command\">ls</parameter></invoke>",
       {}},
      {"a tool that is not offered ends the scan, earlier calls stay",
       "<invoke name=\"read\"><parameter name=\"filePath\">a</parameter></invoke><invoke name=\"fly\"></invoke>"
       "<invoke name=\"bash\"><parameter name=\"command\">ls</parameter></invoke>",
       {R"(read {"filePath":"a"})"}},
      {"unclosed invoke runs to the end", "<invoke name=\"bash\"><parameter name=\"command\">ls</parameter>",
       {R"(bash {"command":"ls"})"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(described(synthesize_invoke_xml_tool_calls_from_text(c.text, request, testing::counting_ids())), c.expected)
        << c.name;
  }
  // The first case's text gives two calls under the plain request, so an empty result here can
  // only come from the tool choice.
  const auto none = testing::with_choice(request, models::ChatToolChoiceMode::None);
  EXPECT_TRUE(synthesize_invoke_xml_tool_calls_from_text(cases[0].text, none, testing::counting_ids()).empty());
}

TEST(DirectXmlToolCalls, ReadsElementsNamedAfterOfferedTools) {
  auto tools = coding_tools();
  // Two required string-like fields under a name of their own give the positional cases something
  // to fill.
  tools.push_back(tool("write_file", R"({"properties":{"content":{},"path":{}},"required":["path","content"]})"));
  const auto request = request_with(tools);
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> expected;
  };
  // In the first positional case arg0 holds a declared name, not a value: "path" is followed by
  // its value in arg1, and arg2 goes to content, the name still open. With content already given
  // by name, arg0 fills path. A failed element stops the search for its own tool, so the valid
  // second read is not found after "junk". The doubled opening tag must give one call, although
  // two opening tags stand before the same body.
  const Case cases[] = {
      {"JSON body normalised", "<bash>{\"command\":\"ls\"}</bash>",
       {std::string(R"(bash {"command":"ls",)") + std::string(kShellDescriptionMember) + "}"}},
      {"argument elements coerced", "<read>\n<filePath>a</filePath>\n<offset>7</offset>\n</read>", {R"(read {"filePath":"a","offset":7})"}},
      {"positional fields fill the declared names",
       "<write_file><arg0>path</arg0><arg1>src/a.rs</arg1><arg2>fn a() {}</arg2></write_file>",
       {R"(write_file {"content":"fn a() {}","path":"src/a.rs"})"}},
      {"positional fields after a named one", "<write_file><content>x</content><arg0>a.txt</arg0></write_file>",
       {R"(write_file {"content":"x","path":"a.txt"})"}},
      {"a field neither declared nor positional", "<read><filePath>a</filePath><mode>x</mode></read>", {}},
      {"ordered by where each element opens, not by offer order",
       "<bash><command>ls</command></bash> then <read><filePath>a</filePath></read>",
       {std::string(R"(bash {"command":"ls",)") + std::string(kShellDescriptionMember) + "}", R"(read {"filePath":"a"})"}},
      {"two elements of one tool", "<read><filePath>a</filePath></read> <read><filePath>b</filePath></read>",
       {R"(read {"filePath":"a"})", R"(read {"filePath":"b"})"}},
      {"a failed element ends that tool's search", "<read>junk</read> <read><filePath>b</filePath></read>", {}},
      {"doubled opening tag unwrapped, the repeat not made twice", "<read>\n<read>{\"filePath\":\"a\"}</read>",
       {R"(read {"filePath":"a"})"}},
      {"missing required argument", "<write><filePath>a</filePath></write>", {}},
      {"no closing tag", "<read><filePath>a</filePath>", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(described(synthesize_direct_xml_tool_calls_from_text(c.text, request, testing::counting_ids())), c.expected)
        << c.name;
  }
  const auto none = testing::with_choice(request, models::ChatToolChoiceMode::None);
  EXPECT_TRUE(synthesize_direct_xml_tool_calls_from_text(cases[0].text, none, testing::counting_ids()).empty());
}

// Thousands of doubled opening tags around one large body make one call, not one copy of the
// body per tag.
TEST(DirectXmlToolCalls, DoubledTagsAroundALargeBodyMakeOneCall) {
  const auto request = request_with(coding_tools());
  std::string text;
  // The 5000 openings share one closing tag. Copying the body once for each would move 5000 times
  // 100,000 bytes, about 500 MB, for a single call.
  for (int i = 0; i < 5000; ++i) text += "<write>\n";
  text += "<filePath>big.txt</filePath><content>" + std::string(100'000, 'x') + "</content></write>";
  const auto calls = synthesize_direct_xml_tool_calls_from_text(text, request, testing::counting_ids());
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0].function.name, "write");
}

TEST(GenericWrappedXmlToolCall, ReadsTheToolInsideAWrapper) {
  const auto request = request_with(coding_tools());
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> expected;
    // Either the id carried by the text, such as k, or call_1 from the counter when the text has
    // none. It is compared only if a call was found.
    std::string id;
  };
  const Case cases[] = {
      {"tagged call inside keeps its id", "<tool_calls>[tool_call:k] read({\"filePath\":\"a\"})</tool_calls>",
       {R"(read {"filePath":"a"})"}, "k"},
      {"tool name before its fields, arguments not normalised", "<tool_call>write\n<filePath>a</filePath></tool_call>",
       {R"(write {"filePath":"a"})"}, "call_1"},
      {"closing tag of the tool dropped", "<tool_call>bash<command>ls</command></bash></tool_call>",
       {R"(bash {"command":"ls"})"}, "call_1"},
      {"name element among the fields", "<tool_calls><name>read</name><filePath>a</filePath></tool_calls>",
       {R"(read {"filePath":"a"})"}, "call_1"},
      {"name element wrongly holding the fields", "<tool_call><name>read<filePath>a</filePath></name></tool_call>",
       {R"(read {"filePath":"a"})"}, "call_1"},
      {"unknown tool", "<tool_call>fly<to>moon</to></tool_call>", {}, ""},
  };
  for (const auto& c : cases) {
    const auto found = synthesize_generic_wrapped_xml_tool_call_from_text(c.text, request, testing::counting_ids());
    // Finding no call is a success with an empty optional, as for the unknown tool fly; an error
    // is kept for text that names an offered tool but cannot be read.
    ASSERT_TRUE(found.ok()) << c.name << ": " << found.error().message();
    EXPECT_EQ(described(found.value()), c.expected) << c.name;
    if (found.value()) {
      EXPECT_EQ(found.value()->id, c.id) << c.name;
    }
  }
  // A tagged call with broken JSON must surface as an error that names the tool, not pass silently
  // as plain text.
  const auto broken = synthesize_generic_wrapped_xml_tool_call_from_text(
      "<tool_calls>[tool_call:] read({bad})</tool_calls>", request, testing::counting_ids());
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().chain().front(), "tool call 'read' arguments were not valid JSON");
}

TEST(LooseGenericXmlToolCall, NeedsANameFieldAnywhereInTheText) {
  const auto request = request_with(coding_tools());
  // The prose around the elements is skipped and the arguments are normalised: bash gains its
  // description here, which the wrapper form leaves out.
  EXPECT_EQ(described(synthesize_loose_generic_xml_tool_call_from_text(
                "Sure. <tool_name>bash</tool_name> with <command>ls</command>.", request, testing::counting_ids())),
            std::vector<std::string>{std::string(R"(bash {"command":"ls",)") + std::string(kShellDescriptionMember) + "}"});
  // The command field alone does not select bash in this form, so ordinary text with a stray
  // element is not turned into a call.
  EXPECT_EQ(synthesize_loose_generic_xml_tool_call_from_text("<command>ls</command>", request, testing::counting_ids()),
            std::nullopt);
  const auto none = testing::with_choice(request, models::ChatToolChoiceMode::None);
  EXPECT_EQ(synthesize_loose_generic_xml_tool_call_from_text("<name>bash</name><command>ls</command>", none,
                                                             testing::counting_ids()),
            std::nullopt);
}

}  // namespace
}  // namespace zarn::tool_protocol
