/*
 * Checks the judgements made on model text while it is still arriving: whether it is, or may yet
 * become, tool syntax, whether it must be held back from the reader, and whether the calls in it
 * are final. Separate tests cover prompt paragraphs that the model echoes at the start of an
 * answer. Each table pairs a text with its verdicts, and the tests share one constant list of
 * offered tools.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "src/tool_protocol/unfinished_syntax.hpp"
#include "tests/tool_protocol/tool_fixtures.hpp"

namespace zarn::tool_protocol {
namespace {

// The verdicts depend on these names: "<wri" and "bas" are held back as beginnings of write and
// bash.
const std::vector<models::ChatToolDefinition> kTools = testing::coding_tools();

// No text here gets more than one of the three verdicts. Embedded syntax needs a blank line before
// it: "<read>" after "\n\n" counts, after a single "\n" it does not. An empty but closed
// tool_calls list is not incomplete.
TEST(UnfinishedSyntax, RecognisesHalfWrittenToolSyntax) {
  const struct {
    const char* text;
    bool incomplete;
    bool direct;
    bool embedded;
  } cases[] = {
      {"<tool_call", true, false, false},
      {"[tool_call:read]", true, false, false},
      {R"({"tool_calls": [{"name": "read", "arguments": {"filePath": "a"})", true, false, false},
      {R"(Sure. {"content": "x", "tool_calls": [)", true, false, false},
      {R"({"tool_calls": []})", false, false, false},
      {"<tool_name>read", true, false, false},
      {"  < TOOL_CALL whatever", true, false, false},
      {R"(<Tool> {"content": "hi"})", false, false, false},  // the text holds a protocol object
      {"<read><filePath>a</filePath></read>", false, true, false},
      {"read({\"filePath\": \"a\"})", false, true, false},
      {"<invoke name=\"x\">", false, true, false},
      {"Read the file first.", false, false, false},
      {"Let me check.\n\n<read><filePath>a</filePath></read>", false, false, true},
      {"Let me check.\n<read><filePath>a</filePath></read>", false, false, false},
      {"Let me check.\n\n[tool_call: x]", false, false, true},
      {"Intro.\n\nA plain second paragraph.", false, false, false},
      {"fn main() { let x = {}; }", false, false, false},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(looks_like_incomplete_tool_protocol_output(c.text), c.incomplete) << c.text;
    EXPECT_EQ(looks_like_direct_tool_protocol_output(c.text, kTools), c.direct) << c.text;
    EXPECT_EQ(looks_like_embedded_tool_protocol_output(c.text, kTools), c.embedded) << c.text;
  }
  // Leading space before the fence is allowed, but a closing fence or prose in front of it makes
  // the answer false.
  EXPECT_TRUE(looks_like_incomplete_markdown_fence_opener(" ```rust\nfn main() {\n"));
  EXPECT_FALSE(looks_like_incomplete_markdown_fence_opener("```rust\nfn main() {}\n```"));
  EXPECT_FALSE(looks_like_incomplete_markdown_fence_opener("Intro ```rust"));
}

TEST(UnfinishedSyntax, ManyBracesAreJudgedFromOneIndex) {
  // Every brace starts an object that never closes, and a key follows all of them.
  std::string text;
  // Each piece is 6 characters, 120,000 in all. Scanning to the end anew from each brace would
  // take about 1.2 billion steps.
  for (int i = 0; i < 20000; ++i) text += "{\"a\": ";
  text += "\"content\"";
  EXPECT_TRUE(looks_like_incomplete_tool_protocol_output(text));
  std::string closed;
  for (int i = 0; i < 20000; ++i) closed += "{\"a\": 1} ";
  closed += "\"name\"";
  // All objects are closed before the key appears, so it belongs to none of them and nothing is
  // unfinished.
  EXPECT_FALSE(looks_like_incomplete_tool_protocol_output(closed));
}

// Removal works from the front and stops at the first paragraph that is no echo, so a later
// "[user]" stays. A marker must fill its line: "[user] and more on the line" is kept. The
// paragraph with "# Code style" goes along with the system prompt before it, and a text made up of
// echoes alone becomes empty.
TEST(PromptEcho, LeadingEchoParagraphsAreRemoved) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"[system]\nYou are a coding agent.\n\nNotes\n# Code style\n- be terse\n\nThe answer is 4.", "The answer is 4."},
      {"[system]\nx\n\n[developer]\ny", ""},
      {"  The answer.\n\n[user]\nagain  ", "The answer.\n\n[user]\nagain"},
      {"[user]\nwhat is 2+2\nplease\n\nIt is 4.", "It is 4."},
      {"[tool_call: call_1]\nread\n\n4", "4"},
      {"IMPORTANT: You must NEVER generate or guess URLs for the user.\n\nHello", "Hello"},
      {"[user] and more on the line\n\nHello", "[user] and more on the line\n\nHello"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_known_opencode_prompt_echo_prefix(c.text), c.expected) << c.text;

  using Split = std::optional<std::pair<std::string_view, std::string_view>>;
  // Only the first blank line splits; later ones stay in the rest, and both parts are trimmed. A
  // single newline does not split, and blank text gives no pair.
  EXPECT_EQ(split_first_paragraph(" a\n\nb\n\nc "), Split(std::pair{"a", "b\n\nc"}));
  EXPECT_EQ(split_first_paragraph("a\nb"), Split(std::pair{"a\nb", ""}));
  EXPECT_EQ(split_first_paragraph(" \n "), Split());
}

// A short beginning is held until it can no longer match: "{" waits, but "{\"foo" is released
// because no protocol key starts that way. Letter case matters for commands, so "ca" waits and
// "Ca" does not.
TEST(StreamedHoldBack, TextThatMayStillBecomeToolSyntaxWaits) {
  const struct {
    const char* text;
    bool in_progress;
  } cases[] = {
      {"<", true},
      {"<to", true},
      {"[tool_c", true},
      {"< T", true},
      {"<inv", true},
      {"re", true},
      {"<re", true},
      {"{", true},
      {"{ \"tool_ca", true},
      {"Sure: {\"conte", true},
      {"{\"foo", false},
      {"Intro.\n\n<wri", true},
      {"Check:\n```python\nbas", true},
      {"Check:\n```python\nbash({\"command\": \"cargo", true},
      {"Code:\n```", true},
      {"Code:\n```rust\nfn main() {}", false},
      {"fn main() {", true},
      {"Hello", false},
      {"Let me read the file", false},
      {"Sure.\n<inv", true},
      {"Sure.\n[tool_c", true},
      {"Sure.\n<invoke name=\"read\">", true},
      {"Use a < b", false},
      {"x <", true},
      {"ca", true},
      {"Ca", false},
      {"Run:\n```bash\ncargo te", true},
      {"Run:\n```\nls", true},
      {"Code:\n```toml\n[package]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_tool_syntax_in_progress(c.text, kTools), c.in_progress) << c.text;
}

// The end of the stream settles doubtful beginnings: "<to" is withheld while more may come and
// released once complete, whereas "<tool_call" stays withheld. A completion notice is withheld
// alone or before tool syntax, but passes when ordinary prose follows.
TEST(StreamedHoldBack, CombinesTheChecksAndLooksPastACompletionNotice) {
  const struct {
    const char* content;
    // Whether the stream has ended, passed on as the last argument.
    bool complete;
    bool withheld;
  } cases[] = {
      {"Completed the requested action.", false, true},
      {"Completed the requested action.\n\n<read>", false, true},
      {"Completed the requested action. ```bash\nls", false, true},
      {"Completed the requested action. All tests pass.", false, false},
      {"```json\n{\"content\": \"x\"", false, true},
      {"Here is the plan.", false, false},
      {"<to", false, true},
      {"<to", true, false},
      {"<tool_call", true, true},
      {"  ", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(withholds_streamed_tool_content(c.content, kTools, c.complete), c.withheld) << c.content << " " << c.complete;
  }
}

// Prose before the object does no harm, but text after it, an unclosed tool_calls element or an
// open fence leaves the calls unsettled. Bare commands and tag forms are not settled even when
// they look whole.
TEST(StreamedHoldBack, OnlyCallsOfAFinishedObjectAtTheEndAreSettled) {
  const struct {
    const char* text;
    bool settled;
  } cases[] = {
      {R"({"content": null, "tool_calls": []})", true},
      {R"(I'll look. {"name": "read", "arguments": {}})", true},
      {R"({"content": "x"} and more)", false},
      {R"(<tool_calls>{"name": "read", "arguments": {}})", false},
      {"```json\n{\"content\": \"x\"}", false},
      {"cargo test", false},
      {"<read><filePath>a</filePath></read>", false},
  };
  for (const auto& c : cases) EXPECT_EQ(streamed_tool_calls_are_settled(c.text, kTools), c.settled) << c.text;
}

}  // namespace
}  // namespace zarn::tool_protocol
