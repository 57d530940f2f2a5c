/*
 * Reads model output in several tool-call notations and compares the calls found with tables of
 * expected ones. Some tests go through synthesize_tool_calls_from_text, which tries one form after
 * another; others call the reader for tool_calls and tool_call elements directly, so that no other
 * form can hide its answer. `described` flattens either result into strings, and a single vector
 * comparison then covers ids, names, arguments, order and errors. Each read gets a new id counter,
 * so drawn ids start again at call_1.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/tool_protocol/text_forms.hpp"
#include "tests/tool_protocol/tool_fixtures.hpp"

namespace zarn::tool_protocol {
namespace {

using testing::request_with;
using testing::test_services;

// A text and what reading it must give, in the form `described` writes.
struct FormCase {
  const char* name;
  std::string text;
  // One entry per call, in order. An empty list means that reading succeeds and finds no call,
  // which is not the same as an error.
  std::vector<std::string> expected;
};

// "id name arguments" of each call found, or "error: message".
template <class Found>
std::vector<std::string> described(const Found& found) {
  // A failure becomes a single entry, which keeps it distinct from the empty list of a successful
  // read without calls.
  if (!found.ok()) return {"error: " + found.error().message()};
  std::vector<std::string> out;
  // The arguments are compared as raw text, so spacing and member order count: {"filePath" :
  // "a.rs"} and {"filePath":"a.rs"} differ.
  for (const auto& call : found.value()) out.push_back(call.id + " " + call.function.name + " " + call.function.arguments);
  return out;
}

std::vector<std::string> outcome_of(std::string_view text, const models::ChatExecutionRequest& request) {
  return described(synthesize_tool_calls_from_text(text, request, test_services()));
}

// A marker keeps its own id t1, while the entry with the foreign id "x" is renumbered call_1. A
// dropped entry uses up no id: after "deploy" is skipped, "read" still gets call_1. Errors stop
// the search, so the "cargo test" line that follows two of the broken texts yields no bash call.
TEST(TextForms, TheFirstFormThatYieldsWins) {
  const auto request = request_with(testing::coding_tools());
  const FormCase cases[] = {
      {"a tagged marker before an invoke block",
       "[tool_call: t1] read({\"filePath\": \"a.rs\"})\n<invoke name=\"bash\"><parameter name=\"command\">ls</parameter></invoke>",
       {R"(t1 read {"filePath":"a.rs"})"}},
      {"comma-separated objects in a tool_calls element, stray bracket and foreign ids",
       "<tool_calls>{\"id\": \"x\", \"name\": \"read\", \"arguments\": {\"filePath\": \"a\"}}, "
       "{\"name\": \"bash\", \"input\": {\"command\": \"ls\"}}]</tool_calls>",
       {R"(call_1 read {"filePath":"a"})", R"(call_2 bash {"command":"ls","description":"Execute suggested shell command"})"}},
      {"an entry naming a tool that is not offered is dropped",
       "<tool_calls>{\"name\": \"deploy\", \"arguments\": {}}, {\"name\": \"read\", \"arguments\": {\"filePath\": \"b\"}}</tool_calls>",
       {R"(call_1 read {"filePath":"b"})"}},
      {"an unreadable entry ends the search",
       "<tool_calls>{\"arguments\": {}}</tool_calls>\ncargo test",
       {"error: tool call entries must include a non-empty name"}},
      {"invalid marker arguments end the search before a later form could match",
       "[tool_call: t1] read({\"filePath\": })\ncargo test",
       {"error: tool call 'read' arguments were not valid JSON: "}},
      {"function notation keeps its object as written",
       "read({\"filePath\" : \"a.rs\"})",
       {R"(call_1 read {"filePath" : "a.rs"})"}},
      {"function notation in the last fenced block",
       "Checking:\n```\nbash({\"command\": \"cargo test\"})\n```",
       {R"(call_1 bash {"command": "cargo test"})"}},
      {"a bare command is the last form", "cargo test",
       {R"(call_1 bash {"command":"cargo test","description":"Execute suggested shell command"})"}},
      {"prose without any form", "The parser reads {braces} and <tags> but calls nothing.", {}},
  };
  for (const auto& c : cases) {
    auto got = outcome_of(c.text, request);
    // The JSON reader's own wording after the fixed message is not pinned down here.
    if (c.expected.size() == 1 && c.expected.front().ends_with(": ") && got.size() == 1) {
      // Cuts the result to the length of the fixed message. A shorter result stays whole and still
      // fails the comparison below.
      got.front() = got.front().substr(0, c.expected.front().size());
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// Each text in the loop gives an empty success instead of an error, which leaves the caller free
// to try another form: a real JSON array, an object cut short, an unclosed opening tag, a blank
// element and a list whose only tool is not offered.
TEST(TextForms, JsonArrayElementLeavesOtherShapesToLaterForms) {
  const auto request = request_with(testing::coding_tools());
  for (const char* text : {"<tool_calls>[{\"name\": \"read\", \"arguments\": {\"filePath\": \"a\"}}]</tool_calls>",
                           "<tool_calls>{\"name\": \"read\", \"arguments\": ", "<tool_calls", "<tool_calls>  </tool_calls>",
                           "<tool_calls>{\"name\": \"deploy\", \"arguments\": {}}</tool_calls>"}) {
    const auto found = synthesize_tool_calls_from_json_array_element(text, request, testing::counting_ids());
    // Must stop here on failure, because the next line reads the value.
    ASSERT_TRUE(found.ok()) << text;
    EXPECT_TRUE(found.value().empty()) << text;
  }
  // Without a closing "</tool_calls>", the first "</tool_call>" ends the list.
  const auto found = synthesize_tool_calls_from_json_array_element(
      "<tool_calls >{\"name\":\"read\",\"arguments\":{\"filePath\":\"a\"}}</tool_call> trailing", request,
      testing::counting_ids());
  ASSERT_TRUE(found.ok());
  // The size is asserted before front(), which is undefined on an empty vector.
  ASSERT_EQ(found.value().size(), 1U);
  EXPECT_EQ(found.value().front().function.arguments, R"({"filePath":"a"})");
}

// Reading is all or nothing as to shape: a good first element is given up when the second holds
// something other than one call object. An unoffered tool is merely dropped, and an object without
// a name is an error.
TEST(TextForms, EachToolCallElementHoldsOneCallObject) {
  const auto request = request_with(testing::coding_tools());
  const std::string read_a = R"({"name": "read", "arguments": {"filePath": "a"}})";
  const FormCase cases[] = {
      {"a closing tag inside a string does not end the element",
       R"(<tool_call>{"name": "bash", "arguments": {"command": "echo '</tool_call>'"}}</tool_call> then <tool_call>)" +
           read_a + "</tool_call>",
       {R"(call_1 bash {"command":"echo '</tool_call>'","description":"Execute suggested shell command"})",
        R"(call_2 read {"filePath":"a"})"}},
      {"the last element cut before its closing tag", "<tool_call>\n" + read_a + "\n", {R"(call_1 read {"filePath":"a"})"}},
      {"elements inside a tool_calls wrapper", "<tool_calls>\n<tool_call>" + read_a + "</tool_call>\n</tool_calls>",
       {R"(call_1 read {"filePath":"a"})"}},
      {"an entry naming a tool that is not offered is dropped",
       R"(<tool_call>{"name": "deploy", "arguments": {}}</tool_call><tool_call>)" + read_a + "</tool_call>",
       {R"(call_1 read {"filePath":"a"})"}},
      {"an unreadable entry is the error", R"(<tool_call>{"arguments": {}}</tool_call>)",
       {"error: tool call entries must include a non-empty name"}},
      {"an element that holds anything else leaves the text to later forms",
       "<tool_call>" + read_a + "</tool_call><tool_call>bash\n<command>ls</command></tool_call>", {}},
      {"text after the object inside the element", "<tool_call>" + read_a + " and more</tool_call>", {}},
      {"an object still being written", R"(<tool_call>{"name": "read", "argum)", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(described(synthesize_tool_calls_from_json_array_element(c.text, request, testing::counting_ids())),
              c.expected)
        << c.name;
  }
}

// Both notations would give a call under the default choice. With None the outcome is an empty
// list, not an error, for the plain and the fenced text alike.
TEST(TextForms, ToolChoiceNoneDropsFunctionNotation) {
  const auto request = testing::with_choice(request_with(testing::coding_tools()), models::ChatToolChoiceMode::None);
  EXPECT_EQ(outcome_of("read({\"filePath\": \"a\"})", request), std::vector<std::string>{});
  EXPECT_EQ(outcome_of("```\nread({\"filePath\": \"a\"})\n```", request), std::vector<std::string>{});
}

}  // namespace
}  // namespace zarn::tool_protocol
