/*
 * Checks how a chat request becomes prompt text. Whole conversations are compared with stored
 * fixtures, and the smaller tests then pin the pieces: the sections of a message, the closing
 * assistant cue, the line about the response format and the hints that name tools. The expected
 * texts are exact, down to line feeds, so a change of wording in the renderer has to be made here
 * and in the fixtures too.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/wire/codec.hpp"
#include "src/prompt/prompt.hpp"
#include "tests/support/prompt_fixtures.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::prompt {
namespace {

using test_support::kPromptCases;
using test_support::prompt_fixture;

TEST(ChatPrompt, RendersEachConversationByteForByte) {
  for (const std::string_view name : kPromptCases) {
    const models::ChatExecutionRequest request = test_support::prompt_fixture_request(name);
    EXPECT_EQ(render_chat_prompt(request), prompt_fixture(name, "prompt.txt")) << name;
  }
}

TEST(ChatPrompt, MessageSectionsFollowTheRoleAndTheCalls) {
  const models::ChatMessage answer{.role = models::ChatRole::Tool, .content = "done", .tool_call_id = "call_1"};
  // The call id becomes a section of its own after the content. The message below has no id and so
  // gives one section.
  EXPECT_EQ(render_chat_message_prompt_sections(answer), (std::vector<std::string>{"[tool]\ndone", "[tool_result_for]\ncall_1"}));

  // Tool output of nothing but whitespace counts as empty and is replaced by a fixed sentence, so
  // the section still has a body.
  const models::ChatMessage silent{.role = models::ChatRole::Tool, .content = " \n"};
  EXPECT_EQ(render_chat_message_prompt_sections(silent),
            std::vector<std::string>{"[tool]\nTool completed successfully with no output."});

  // The content of an assistant turn may itself hold blank lines and a cue; it is kept as it is.
  const models::ChatMessage assistant{.role = models::ChatRole::Assistant, .content = "a\n\nb\n\n[assistant]"};
  EXPECT_EQ(render_chat_message_prompt_sections(assistant),
            std::vector<std::string>{"[assistant]\na\n\nb\n\n[assistant]"});
}

TEST(AssistantCue, EndsAPromptWithExactlyOneCue) {
  // Trailing whitespace and a cue at the end are taken off before one cue is added, so
  // "[user]\nhi\n\n[assistant]\n\n\n" ends with a single "[assistant]\n". The ideographic space
  // U+3000 counts as whitespace too. A cue in the middle of a line is ordinary text and stays.
  const struct {
    std::string_view text;
    std::string_view appended;
    std::string_view stripped;
  } cases[] = {
      {"", "[assistant]\n", ""},
      {" \n\t ", "[assistant]\n", ""},
      {"[user]\nhi", "[user]\nhi\n\n[assistant]\n", "[user]\nhi"},
      {"[user]\nhi\n\n[assistant]\n\n\n", "[user]\nhi\n\n[assistant]\n", "[user]\nhi"},
      {"[user]\nhi\n\n[assistant]", "[user]\nhi\n\n[assistant]\n", "[user]\nhi"},
      {"[assistant]\u3000", "[assistant]\n", ""},
      {"note [assistant] here  ", "note [assistant] here\n\n[assistant]\n", "note [assistant] here"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(append_assistant_prompt_cue(c.text), c.appended) << c.text;
    // Appending twice must equal appending once, so a caller may pass text that already ends with
    // the cue.
    EXPECT_EQ(append_assistant_prompt_cue(append_assistant_prompt_cue(c.text)), c.appended) << c.text;
    EXPECT_EQ(strip_trailing_assistant_prompt_cue(c.text), c.stripped) << c.text;
  }
}

TEST(ResponseFormatGuidance, FollowsTheFormatType) {
  const std::string json_object_line =
      "response_format: Output exactly one valid JSON object. Do not wrap it in markdown fences or explanatory text.";
  const std::string generic_line =
      "response_format: Follow the requested structured output format exactly. Do not wrap the answer in markdown "
      "fences or explanatory text.";
  const auto schema_line = [](std::string_view name, std::string_view schema, std::string_view strict) {
    return "response_format: Output exactly one valid JSON object named '" + std::string(name) +
           "' that conforms to this JSON Schema: " + std::string(schema) +
           ". Do not wrap it in markdown fences or explanatory text. strict=" + std::string(strict) + ".";
  };
  // An absent format gives no line, and a value that is not an object or has an unknown type gives
  // the generic line. A json_schema without details falls back to the name "response", the schema
  // "{}" and strict=false. Only a real boolean true turns strict on, so "yes" reads as false, and
  // the name " x " keeps its spaces. The schema is written compactly with sorted keys and decoded
  // escapes: "b" before "a" in the input comes out as {"a":"é","b":{}}.
  const struct {
    std::optional<std::string> format;
    std::optional<std::string> line;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {R"({"type":"json_object"})", json_object_line},
      {R"({"type":"text"})", generic_line},
      {R"({"type":7})", generic_line},
      {R"("json_object")", generic_line},
      {R"({"type":"json_schema"})", schema_line("response", "{}", "false")},
      {R"({"type":"json_schema","json_schema":{"name":" x ","strict":"yes","schema":[1,2.5]}})",
       schema_line(" x ", "[1,2.5]", "false")},
      {R"({"type":"json_schema","json_schema":{"name":"r","strict":true,"schema":{"b":{},"a":"\u00e9"}}})",
       schema_line("r", R"({"a":"é","b":{}})", "true")},
  };
  for (const auto& c : cases) {
    models::ChatExecutionRequest request;
    // Without a format the field stays unset, which is a different input from a JSON value of an
    // unknown kind.
    if (c.format) request.response_format = wire::from_json<json::DynamicValue>(*c.format);
    EXPECT_EQ(render_response_format_guidance(request), c.line) << c.format.value_or("none");
  }
}

TEST(ToolHints, NamesFollowTheOfferedTools) {
  const auto tools = [](std::initializer_list<const char*> names) {
    std::vector<models::ChatToolDefinition> list;
    for (const char* name : names) list.push_back({.function = {.name = name}});
    return list;
  };
  // A hint names a whole family of tools even if one member is offered: write_file alone gives
  // "write_file or apply_patch". With both edit and apply_patch on offer the "write or edit"
  // family wins. Matching is case-sensitive, so "Read" and "Write" count for nothing. Discovery
  // then falls back to a general phrase, while mutation has no hint at all.
  const struct {
    std::vector<models::ChatToolDefinition> tools;
    std::string_view discovery;
    std::optional<std::string_view> mutation;
  } cases[] = {
      {tools({"grep", "write_file"}), "read/glob/grep", "write_file or apply_patch"},
      {tools({"list_files", "edit", "apply_patch"}), "read_file/list_files/search", "write or edit"},
      {tools({"Read", "Write", "bash"}), "discovery tools", std::nullopt},
      {tools({}), "discovery tools", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(discovery_tool_prompt_hint(c.tools), c.discovery);
    EXPECT_EQ(mutation_tool_prompt_hint(c.tools), c.mutation);
    // The yes-or-no answer has to agree with whether a mutation hint exists.
    EXPECT_EQ(request_has_mutation_tools(c.tools), c.mutation.has_value());
  }
}

}  // namespace
}  // namespace zarn::prompt
