/*
 * Exercises the chat output parser with substituted services, so that call ids and the files it
 * believes exist are fixed by each test. An outcome is a variant, and the tests pick the result or
 * the failure with std::get, which throws and so fails the test when the parser chose the other.
 * The cases cover plain answers, failures with their raw text, repaired encoding, and calls given
 * as protocol objects or found in prose.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "src/tool_protocol/chat_output.hpp"
#include "tests/tool_protocol/tool_fixtures.hpp"

namespace zarn::tool_protocol {
namespace {

using models::ChatExecutionResult;
using models::JobExecutionFailure;
using testing::assistant;
using testing::call;
using testing::conversation;
using testing::test_services;
using testing::tool_result;

// files lists the paths that the file probe reports as existing; by default there are none.
ChatOutputOutcome parse(std::string_view raw, const models::ChatExecutionRequest& request,
                        std::vector<std::string> files = {}) {
  return parse_chat_execution_output(raw, request, test_services(std::move(files)));
}

TEST(ChatOutput, WithoutToolsTheTextIsTheAnswer) {
  const std::string object = R"({"tool_calls":[{"name":"read","arguments":{}}]})";
  auto none = testing::with_choice(conversation({}), models::ChatToolChoiceMode::None);
  // Two ways of having no tools, an empty tool list and a choice of None, must behave alike: the
  // call object comes back as plain text with its outer white space trimmed.
  for (const auto& request : {conversation({}, {}), none}) {
    EXPECT_EQ(std::get<ChatExecutionResult>(parse("  " + object + "\n", request)),
              (ChatExecutionResult{object, std::nullopt}));
    // Once the escape sequence and the hidden reasoning are removed nothing is left to answer
    // with, yet the raw output keeps both and loses just the outer spaces.
    const auto empty = std::get<JobExecutionFailure>(parse(" \x1b[2K<think>plan</think> ", request));
    EXPECT_EQ(empty, JobExecutionFailure(models::NodeJobFailureClass::ParseError, "chat execution returned empty output")
                         .with_raw_output("\x1b[2K<think>plan</think>"));
    // Trimming leaves no raw text at all, so the field stays unset rather than holding an empty
    // string.
    EXPECT_EQ(std::get<JobExecutionFailure>(parse(" \n\t", request)).raw_output, std::nullopt);
  }
}

TEST(ChatOutput, FailuresCarryTheUntouchedRawText) {
  // The escape codes are ignored for parsing, which sees an array and rejects it, but they are
  // still present in the raw output.
  const auto failure = std::get<JobExecutionFailure>(parse("\n \x1b[31m[1, 2]\x1b[0m  ", conversation({})));
  EXPECT_EQ(failure.message, "tool-enabled chat output must be a JSON object");
  EXPECT_EQ(failure.raw_output, "\x1b[31m[1, 2]\x1b[0m");
}

TEST(ChatOutput, InvalidUtf8BecomesReplacementCharacters) {
  // The lead byte C3 is followed by a space, not a continuation byte, so it alone is replaced and
  // the space survives.
  EXPECT_EQ(std::get<ChatExecutionResult>(parse("caf\xC3 ok", conversation({}))).content, "caf\xEF\xBF\xBD ok");
}

TEST(ChatOutput, CallsTakeIdsFromTheServices) {
  const auto result = std::get<ChatExecutionResult>(parse(
      R"({"tool_calls":[{"id":"mine","name":"read","arguments":{"filePath":"a"}},{"name":"read","arguments":{"filePath":"b"}}]})",
      conversation({})));
  ASSERT_TRUE(result.tool_calls);
  ASSERT_EQ(result.tool_calls->size(), 2U);
  // The id "mine" written by the model is dropped; ids are handed out in call order.
  EXPECT_EQ(result.tool_calls->at(0).id, "call_1");
  EXPECT_EQ(result.tool_calls->at(1).id, "call_2");
}

TEST(ChatOutput, TheFileProbeDecidesWhereAManifestWriteGoes) {
  const auto request =
      conversation({assistant({call("r", "read", R"({"filePath":"Cargo.toml"})")}), tool_result("r", "[package]")});
  const std::string output =
      R"({"tool_calls":[{"name":"write","arguments":{"filePath":"Cargo.toml","content":"fn main() {\n}"}}]})";
  // The content is Rust source aimed at a manifest. With src/main.rs reported as existing, the
  // write is redirected there; without it, the same output is a failure. The rewritten arguments
  // also come out with sorted keys, content before filePath.
  const auto redirected = std::get<ChatExecutionResult>(parse(output, request, {"src/main.rs"}));
  EXPECT_EQ(redirected.tool_calls->front().function.arguments, R"({"content":"fn main() {\n}","filePath":"src/main.rs"})");
  EXPECT_EQ(std::get<JobExecutionFailure>(parse(output, request)).message,
            "tool call 'write' tried to write Rust source into 'Cargo.toml'");
}

TEST(ChatOutput, CallsFoundInProseMeetTheSameGuards) {
  const auto after_test = conversation({assistant({call("b", "bash", R"({"command":"cargo test"})")}),
                                        tool_result("b", "test result: ok. 2 passed")});
  // The same command again, written as a bare line, after it already produced the latest result.
  EXPECT_EQ(std::get<ChatExecutionResult>(parse("cargo test", after_test)).content, "Completed the requested action.");
  // Content of the protocol object that is itself a command becomes that call.
  const auto result = std::get<ChatExecutionResult>(parse(R"({"content": "cargo build"})", conversation({})));
  // The content moves into the call, with a description added, and is cleared so that the command
  // is not shown as text too.
  ASSERT_TRUE(result.tool_calls);
  EXPECT_EQ(result.tool_calls->front().function.arguments,
            R"({"command":"cargo build","description":"Execute suggested shell command"})");
  EXPECT_EQ(result.content, std::nullopt);
}

TEST(ChatOutput, PlaceholderToolActions) {
  auto tools = testing::coding_tools();
  // Shows that names come from the offered tools and not from a fixed list: "Deploy_Site" matches
  // this entry regardless of letter case.
  tools.push_back(testing::tool("deploy_site"));
  const struct {
    const char* text;
    bool placeholder;
  } cases[] = {
      {"bash.", true},          {" `read_file` ", true},  {"Bash!", true},       {"Deploy_Site", true},
      {"(apply_patch)", true},  {"read the file", false}, {"...", false},        {"", false},
      {"((((((((((((((read))))))))))))))", true},  // 32 bytes
      {"((((((((((((((read)))))))))))))))", false},  // 33
  };
  // Punctuation around a name does not save it from being a placeholder, but further words do. The
  // length limit counts the text as given, so 32 bytes pass and 33 do not, though both wrap the
  // same name.
  for (const auto& c : cases) EXPECT_EQ(looks_like_placeholder_tool_action(c.text, tools), c.placeholder) << c.text;
}

}  // namespace
}  // namespace zarn::tool_protocol
