/*
 * Tests the recognition of tool calls that a model writes like a function call, such as
 * read({...}). One extractor demands that the whole text be a single invocation of an offered
 * tool; another applies to the last fenced code block, so that prose around the block does no
 * harm. A looser check, which takes no tool list, tells whether text has the shape of an
 * invocation at all.
 */
#include <gtest/gtest.h>

#include "src/tool_protocol/function_style.hpp"
#include "tests/tool_protocol/tool_fixtures.hpp"

namespace zarn::tool_protocol {
namespace {

using testing::coding_tools;

using testing::owned;

TEST(FunctionStyleToolCall, TakesAnOfferedToolWrittenAsOneInvocation) {
  const auto tools = coding_tools();
  struct Case {
    const char* name;
    std::string text;
    // Unset when the text must not be taken as a call.
    std::optional<FunctionStyleInvocation> expected;
  };
  // The arguments are returned exactly as written, inner line breaks included. A missing closing
  // parenthesis is forgiven because the object itself is balanced, whereas a missing brace is not.
  // Anything after the call other than a semicolon or white space rejects it, so a call mentioned
  // in prose is not run.
  const Case cases[] = {
      {"whole answer, object kept as written", "  read({\"filePath\": \"a.rs\",\n \"offset\": 1})\n",
       FunctionStyleInvocation{"read", "{\"filePath\": \"a.rs\",\n \"offset\": 1}"}},
      {"followed by a semicolon", "read({\"filePath\":\"a\"});", FunctionStyleInvocation{"read", "{\"filePath\":\"a\"}"}},
      {"white space between ( and {", "read(  {\"filePath\":\"a\"} )", FunctionStyleInvocation{"read", "{\"filePath\":\"a\"}"}},
      {"parenthesis inside a string", "read({\"filePath\":\"a(1).rs\"})", FunctionStyleInvocation{"read", "{\"filePath\":\"a(1).rs\"}"}},
      {"closing parenthesis left out", "read({\"filePath\":\"a\"}", FunctionStyleInvocation{"read", "{\"filePath\":\"a\"}"}},
      {"a second call after it", "read({\"filePath\":\"a\"}) read({\"filePath\":\"b\"})", std::nullopt},
      {"prose after it", "read({\"filePath\":\"a\"}) and then I stop", std::nullopt},
      {"name with a dot", "fs.read({\"filePath\":\"a\"})", std::nullopt},
      {"name with a space", "do read({\"filePath\":\"a\"})", std::nullopt},
      {"name starting with a digit", "1read({\"filePath\":\"a\"})", std::nullopt},
      {"name not offered", "fly({\"to\":\"moon\"})", std::nullopt},
      {"name in other letter case", "Read({\"filePath\":\"a\"})", std::nullopt},
      {"array arguments", "read([\"a\"])", std::nullopt},
      {"unbalanced object", "read({\"filePath\":\"a\")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_function_style_tool_call_candidate(c.text, tools), c.expected) << c.name;
  // "fly" is refused above for not being offered, yet it has the shape of a call, which is all
  // that counts here.
  EXPECT_TRUE(looks_like_function_style_tool_invocation("fly({\"to\":\"moon\"})"));
  EXPECT_TRUE(looks_like_function_style_tool_invocation("my-tool_2({})"));
  EXPECT_FALSE(looks_like_function_style_tool_invocation("fly to the moon"));
}

TEST(FunctionStyleToolCall, IsFoundInTheLastFencedBlockOnly) {
  const auto tools = coding_tools();
  const std::string fenced = "I will read it.\n```python\nread({\"filePath\": \"a\"})\n```\nThat is all.";
  // The surrounding sentences keep the whole answer from being one invocation, so the call is
  // found through its fence.
  EXPECT_EQ(extract_function_style_tool_call_candidate(fenced, tools), std::nullopt);
  EXPECT_EQ(extract_fenced_function_style_tool_call_candidate(fenced, tools),
            (FunctionStyleInvocation{"read", "{\"filePath\": \"a\"}"}));
  const std::string earlier = "```\nread({\"filePath\": \"a\"})\n```\n```\nls\n```";
  // The last block holds "ls", and the search does not go back to the call in the block before it.
  EXPECT_EQ(extract_fenced_function_style_tool_call_candidate(earlier, tools), std::nullopt);
}

TEST(LastFencedCodeBlock, TakesTheLastClosedBlock) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> expected;
  };
  // An empty last block and an unclosed one differ: the empty one is still the last, so the result
  // is unset, while the unclosed one does not count and "one" from the block before it is
  // returned.
  const Case cases[] = {
      {"label ignored, body trimmed", "x\n```rust extra\n  fn a() {}\n```\ny", "fn a() {}"},
      {"last of two", "```\none\n```\nmid\n```json\ntwo\n```", "two"},
      {"last block empty", "```\none\n```\n```\n\n```", std::nullopt},
      {"unclosed last fence", "```\none\n```\n```\ntwo never closed", "one"},
      {"opening fence without a line", "text ```", std::nullopt},
      {"no fence", "plain", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(owned(extract_last_fenced_code_block(c.text)), c.expected) << c.name;
}

}  // namespace
}  // namespace zarn::tool_protocol
