#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/tool_protocol/unfinished_syntax.hpp"

namespace zarn::tool_protocol {
namespace {

std::vector<models::ChatToolDefinition> offered(std::vector<std::string> names) {
  std::vector<models::ChatToolDefinition> tools;
  for (auto& name : names) tools.push_back({.function = {.name = std::move(name)}});
  return tools;
}

TEST(UnfinishedToolSyntax, MarkersPartialObjectsAndTheirCompleteForms) {
  const struct {
    std::string text;
    bool incomplete;
  } cases[] = {
      {"<tool_call", true},
      {"[tool_call: read]", true},
      {"<tool_call:read>", true},
      {"Use [tool_call: read] to read.", false},
      {"< TOOL name=read", true},
      {"  <tool_name>read", true},
      {R"({"tool_calls": [{"name": "read", "arguments": {"path": "a)", true},
      {R"({"tool_calls": []})", false},
      {R"(Here it is: {"name": "x"} and {"content": "unfinished)", true},
      {"{ not json at all", false},
      {"Plain prose about tools.", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_incomplete_tool_protocol_output(c.text), c.incomplete) << c.text;
}

TEST(UnfinishedToolSyntax, DirectAndEmbeddedSyntaxOfOfferedTools) {
  const auto tools = offered({"read", "bash"});
  const struct {
    std::string text;
    bool direct;
    bool embedded;
  } cases[] = {
      {"<read>a.txt</read>", true, false},
      {" read(\"a.txt\")", true, false},
      {"<invoke name=\"x\">", true, false},
      {"Read the file first.", false, false},
      {"I will look.\n\n<bash>ls</bash>", false, true},
      {"I will look. <bash>ls</bash>", false, false},
      {"I will look.\n\nThen answer.", false, false},
      {"I will look.\n\n<tool_call", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(looks_like_direct_tool_protocol_output(c.text, tools), c.direct) << c.text;
    EXPECT_EQ(looks_like_embedded_tool_protocol_output(c.text, tools), c.embedded) << c.text;
  }
}

TEST(UnfinishedToolSyntax, AnOpenCodeFenceUntilItCloses) {
  EXPECT_TRUE(looks_like_incomplete_markdown_fence_opener("```rust\nfn main() {\n"));
  EXPECT_FALSE(looks_like_incomplete_markdown_fence_opener("```rust\nfn main() {}\n```"));
  EXPECT_FALSE(looks_like_incomplete_markdown_fence_opener("text ```"));
}

TEST(PromptEchoStripping, LeadingEchoParagraphsGoAndTheAnswerStays) {
  const struct {
    std::string text;
    std::string answer;
  } cases[] = {
      {"[system]\nYou are a helper.\n\nMore rules.\n# Code style\nBe neat.\n\nThe answer.", "The answer."},
      {"[user]\nhi there\n\n  The answer.  ", "The answer."},
      {"[tool_call: read]\n{}\n\nDone.", "Done."},
      {"[system]\nrules\n\n[developer]\nmore", ""},
      {"  Ordinary prose.\n\n[user]\nlater echo  ", "Ordinary prose.\n\n[user]\nlater echo"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_known_opencode_prompt_echo_prefix(c.text), c.answer) << c.text;
}

}  // namespace
}  // namespace zarn::tool_protocol
