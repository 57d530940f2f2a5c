#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "src/tool_protocol/chat_output.hpp"

namespace zarn::tool_protocol {
namespace {

using models::NodeJobFailureClass;

models::ChatExecutionRequest tool_chat(std::optional<models::ChatToolChoice> choice = std::nullopt) {
  models::ChatExecutionRequest chat;
  chat.tools.push_back({.function = {.name = "read"}});
  chat.tools.push_back({.function = {.name = "bash"}});
  chat.tool_choice = std::move(choice);
  return chat;
}

TEST(ChatOutput, WithoutToolsTheCleanedTextIsTheAnswer) {
  const models::ChatExecutionRequest plain;
  const auto answer = parse_chat_execution_output("  \x1b[1m<think>plan</think>{\"tool_calls\":[]}\n", plain);
  EXPECT_EQ(std::get<models::ChatExecutionResult>(answer).content, "{\"tool_calls\":[]}");
  const auto empty = parse_chat_execution_output(" <think>only reasoning</think> ", plain);
  const auto& failure = std::get<models::JobExecutionFailure>(empty);
  EXPECT_EQ(failure.message, "chat execution returned empty output");
  EXPECT_EQ(failure.failure_class, NodeJobFailureClass::ParseError);
  EXPECT_EQ(failure.raw_output, "<think>only reasoning</think>");
}

TEST(ChatOutput, TheToolProtocolObjectGivesCallsWithFreshIds) {
  const auto parsed = parse_chat_execution_output(
      R"({"content":null,"tool_calls":[{"id":"model-id","function":{"name":"read","arguments":{"path":"a"}}},{"name":"bash","arguments":{"command":"ls"}}]})",
      tool_chat());
  const auto& result = std::get<models::ChatExecutionResult>(parsed);
  ASSERT_TRUE(result.tool_calls);
  ASSERT_EQ(result.tool_calls->size(), 2u);
  EXPECT_EQ((*result.tool_calls)[0].function.name, "read");
  EXPECT_EQ((*result.tool_calls)[0].function.arguments, R"({"path":"a"})");
  EXPECT_EQ((*result.tool_calls)[1].function.name, "bash");
  for (const auto& call : *result.tool_calls) {
    EXPECT_TRUE(call.id.starts_with("call_")) << call.id;
    EXPECT_EQ(call.id.size(), 37u);
  }
  EXPECT_NE((*result.tool_calls)[0].id, (*result.tool_calls)[1].id);

  const auto prose = parse_chat_execution_output(R"({"content":"All done."})", tool_chat());
  EXPECT_EQ(std::get<models::ChatExecutionResult>(prose).content, "All done.");
}

TEST(ChatOutput, ProtocolFailuresCarryTheirClassAndTheRawText) {
  const models::ChatToolChoice required{models::ChatToolChoiceMode::Required};
  const models::ChatToolChoice named{models::ChatNamedToolChoice{.function = {.name = "read"}}};
  const struct {
    std::string output;
    std::optional<models::ChatToolChoice> choice;
    NodeJobFailureClass failure_class;
    std::string message;
  } cases[] = {
      {R"({"tool_calls":[{"name":"write","arguments":{}}]})", std::nullopt, NodeJobFailureClass::ProtocolMismatch,
       "tool call 'write' was not advertised by the control plane"},
      {R"({"content": 5})", std::nullopt, NodeJobFailureClass::ProtocolMismatch,
       "tool-enabled chat content must be a string or null"},
      {R"({"tool_calls": "read"})", std::nullopt, NodeJobFailureClass::ProtocolMismatch,
       "tool-enabled chat output must provide tool_calls as an array or null"},
      {"[1, 2]", std::nullopt, NodeJobFailureClass::ProtocolMismatch, "tool-enabled chat output must be a JSON object"},
      {R"({"content": null, "tool_calls": null})", std::nullopt, NodeJobFailureClass::ToolProtocolEmptyFinal,
       "tool-enabled chat output must include content or tool_calls"},
      {"read_file", std::nullopt, NodeJobFailureClass::ProtocolMismatch,
       "tool-enabled chat output contained placeholder text instead of a real tool call or final answer"},
      {R"({"tool_calls": [{"name": "read", "arguments": {"pa)", std::nullopt, NodeJobFailureClass::ProtocolMismatch,
       "tool-enabled chat output contained malformed or incomplete tool syntax"},
      {R"({"content":"ok"})", required, NodeJobFailureClass::ProtocolMismatch,
       "tool_choice=required but the model did not emit a tool call"},
      {R"({"tool_calls":[{"name":"read","arguments":{}},{"name":"bash","arguments":{"command":"ls"}}]})", named,
       NodeJobFailureClass::ProtocolMismatch, "the model must emit exactly one tool call when 'read' is requested"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_chat_execution_output(" " + c.output + "\n", tool_chat(c.choice));
    ASSERT_TRUE(std::holds_alternative<models::JobExecutionFailure>(parsed)) << c.output;
    const auto& failure = std::get<models::JobExecutionFailure>(parsed);
    EXPECT_EQ(failure.failure_class, c.failure_class) << c.output;
    EXPECT_EQ(failure.message, c.message) << c.output;
    EXPECT_EQ(failure.raw_output, c.output);
  }
  const auto prose = parse_chat_execution_output("plain words", tool_chat(required));
  EXPECT_TRUE(std::get<models::JobExecutionFailure>(prose).message.starts_with("tool-enabled chat output must be valid JSON: "));
}

}  // namespace
}  // namespace zarn::tool_protocol
