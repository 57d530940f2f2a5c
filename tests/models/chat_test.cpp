/*
 * Pins the JSON form of the chat request records: what is accepted, what is written back, and the
 * kind and wording of each refusal tested. Most checks read a literal with wire::from_json, look
 * at the typed fields, then compare the text from wire::to_json character by character, so field
 * order and omitted fields matter. Refusals go through read_failure or a table of FailureCase
 * entries. The records nest, with a request holding messages, tools and a tool choice, so faults
 * deep inside are tested through the outer record as well as alone.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/models/chat.hpp"
#include "tests/support/wire_testing.hpp"

namespace zarn::models {
namespace {

using json::ErrorKind;
using test_support::expect_read_failures;
using test_support::FailureCase;
using test_support::read_failure;

// Two kinds of absent field are told apart here. The tools list and parallel_tool_calls have
// defaults that are written even when the sender left them out, while tool_choice and
// response_format are optional and stay out of the output.
TEST(ChatRecords, MinimalRequestIsWrittenWithItsDefaults) {
  const auto request = wire::from_json<ChatExecutionRequest>(R"({"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_TRUE(request.tools.empty());
  EXPECT_FALSE(request.tool_choice);
  EXPECT_FALSE(request.parallel_tool_calls);
  EXPECT_FALSE(request.response_format);
  EXPECT_EQ(wire::to_json(request), R"({"messages":[{"role":"user","content":"hi"}],"tools":[],"parallel_tool_calls":false})");

  // A null in an optional field reads as no value, so it is dropped on writing instead of coming
  // back as null. The members name in the message and strict in the function are not part of the
  // records and vanish too, without an error.
  const auto with_nulls = wire::from_json<ChatExecutionRequest>(
      R"({"messages":[{"role":"tool","content":"r","tool_calls":null,"tool_call_id":null,"name":"x"}],)"
      R"("tool_choice":null,"response_format":null,)"
      R"("tools":[{"type":"function","function":{"name":"f","description":null,"parameters":null,"strict":true}}]})");
  EXPECT_EQ(wire::to_json(with_nulls),
            R"({"messages":[{"role":"tool","content":"r"}],"tools":[{"type":"function","function":{"name":"f"}}],)"
            R"("parallel_tool_calls":false})");
}

// The response format is held as a free JSON value, so members such as strict survive the trip,
// unlike unknown members of a typed record. Its keys come out sorted, so strict then name becomes
// name then strict, whereas records are written in their field order.
TEST(ChatRecords, JsonValuesAreWrittenWithSortedKeys) {
  const auto request = wire::from_json<ChatExecutionRequest>(
      R"({"messages":[],"response_format":{"type":"json_schema","json_schema":{"strict":true,"name":"a"}}})");
  EXPECT_EQ(wire::to_json(*request.response_format), R"({"json_schema":{"name":"a","strict":true},"type":"json_schema"})");
}

TEST(ChatRecords, ToolChoiceIsAModeStringOrANamedFunction) {
  const auto mode = wire::from_json<ChatToolChoice>(R"("auto")");
  // Naming the variant type through decltype makes the comparison cover both which alternative is
  // held and its value.
  EXPECT_EQ(mode.value, (decltype(mode.value){ChatToolChoiceMode::Auto}));
  EXPECT_EQ(wire::to_json(mode), R"("auto")");
  EXPECT_EQ(wire::to_json(ChatToolChoice{ChatToolChoiceMode::None}), R"("none")");
  EXPECT_EQ(wire::from_json<ChatToolChoice>(R"("required")").value, (decltype(mode.value){ChatToolChoiceMode::Required}));

  // Input keys may come in a different order and with extras: x and y are dropped, and type is
  // written ahead of function.
  const auto named = wire::from_json<ChatToolChoice>(R"({"function":{"name":"f","x":1},"type":"function","y":2})");
  EXPECT_EQ(named.value, (decltype(named.value){ChatNamedToolChoice{ChatToolType::Function, {"f"}}}));
  EXPECT_EQ(wire::to_json(named), R"({"type":"function","function":{"name":"f"}})");

  // A value that fits neither alternative gets one shared message, so the text does not tell a
  // wrong-case mode from a missing function. Null is refused here, although the optional
  // tool_choice field of a request accepts it as no choice.
  for (const std::string_view bad : {R"("Auto")", R"("any")", R"({"type":"function"})", "null", "1",
                                     R"({"type":"tool","function":{"name":"f"}})"}) {
    const auto failure = read_failure<ChatToolChoice>(bad);
    EXPECT_EQ(failure.message, "data did not match any variant of untagged enum ChatToolChoice") << bad;
  }
}

// The arguments stay a string whose content happens to be JSON. Reading removes the escapes and
// writing puts them back, so the inner object is never merged into the outer one, and a real
// object in that place is a WrongType failure.
TEST(ChatRecords, ToolCallArgumentsMustBeAString) {
  const auto call = wire::from_json<ChatToolCall>(
      R"({"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\":[1,2]}"}})");
  EXPECT_EQ(call.function.arguments, R"({"a":[1,2]})");
  EXPECT_EQ(wire::to_json(call), R"({"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\":[1,2]}"}})");
  EXPECT_EQ(read_failure<ChatToolCall>(R"({"id":"c1","type":"function","function":{"name":"f","arguments":{"a":1}}})").kind,
            ErrorKind::WrongType);
  // A missing type is never taken to be "function".
  EXPECT_EQ(read_failure<ChatToolCall>(R"({"id":"c1","function":{"name":"f","arguments":"{}"}})").message,
            "missing field `type`");
}

// Wrong case is an unknown variant, not a near match. The message lists the accepted names in a
// fixed order, so adding or reordering roles changes it; an enum with a single name, such as the
// tool type, drops the words one of.
TEST(ChatRecords, RolesAreMatchedExactly) {
  EXPECT_EQ(wire::from_json<ChatMessage>(R"({"role":"developer"})").role, ChatRole::Developer);
  const auto failure = read_failure<ChatMessage>(R"({"role":"User","content":"x"})");
  EXPECT_EQ(failure.kind, ErrorKind::UnknownVariant);
  EXPECT_EQ(failure.message,
            "unknown variant `User`, expected one of `system`, `developer`, `user`, `assistant`, `tool`");
  EXPECT_EQ(read_failure<ChatToolDefinition>(R"({"type":"Function","function":{"name":"f"}})").message,
            "unknown variant `Function`, expected `function`");
}

// An array is read by position in field order, and trailing fields that may be absent can be left
// off. Here the two missing places of ChatMessage become nullopt.
TEST(ChatRecords, ArrayFormsMayStopAfterTheLastRequiredField) {
  const auto message = wire::from_json<ChatMessage>(R"(["user","hello"])");
  EXPECT_EQ(message, (ChatMessage{ChatRole::User, "hello", std::nullopt, std::nullopt}));
  // The outer brackets are the request, the next its messages list, and the innermost one message
  // that gives just a role.
  EXPECT_EQ(wire::from_json<ChatExecutionRequest>(R"([[["system"]]])").messages.size(), 1u);
  EXPECT_EQ(wire::from_json<ChatFunctionDefinition>(R"(["f"])").name, "f");
}

// Having a default does not make a field nullable: tools and parallel_tool_calls may be left out
// but are refused as null. A repeated record field is an error as well. Faults in nested records
// surface with the inner message unchanged, such as the missing name of a function inside a tool.
TEST(ChatRecords, RejectsBadRequests) {
  const FailureCase cases[] = {
      {"{}", ErrorKind::MissingField, "missing field `messages`"},
      {R"({"messages":null})", ErrorKind::WrongType, "invalid type: null, expected a sequence"},
      {R"({"messages":[],"tools":null})", ErrorKind::WrongType, "invalid type: null, expected a sequence"},
      {R"({"messages":[],"parallel_tool_calls":null})", ErrorKind::WrongType, "invalid type: null, expected a boolean"},
      {R"({"messages":[],"messages":[]})", ErrorKind::DuplicateField, "duplicate field `messages`"},
      {R"({"messages":[{"content":"x"}]})", ErrorKind::MissingField, "missing field `role`"},
      {R"({"messages":[{"role":"tool","tool_call_id":7}]})", ErrorKind::WrongType,
       "invalid type: integer `7`, expected a string"},
      {R"({"messages":[],"tools":[{"type":"function","function":{"description":"d"}}]})", ErrorKind::MissingField,
       "missing field `name`"},
      {R"({"messages":[],"tools":[{"type":"function","function":{"name":"f","description":false}}]})",
       ErrorKind::WrongType, "invalid type: boolean `false`, expected a string"},
      {R"({"messages":[{"role":"assistant","tool_calls":[{"id":"a","type":"function","function":{"name":"f"}}]}]})",
       ErrorKind::MissingField, "missing field `arguments`"},
      {R"({"messages":[],"tool_choice":"sometimes"})", ErrorKind::InvalidValue,
       "data did not match any variant of untagged enum ChatToolChoice"},
      {R"("chat")", ErrorKind::WrongType, "invalid type: string \"chat\", expected struct ChatExecutionRequest"},
      {R"({"messages":[5]})", ErrorKind::WrongType, "invalid type: integer `5`, expected struct ChatMessage"},
  };
  expect_read_failures<ChatExecutionRequest>(cases);
}

// An empty array stops before the first required field, so a record with at least one such field
// reports its name and its full element count.
template <class T>
std::string short_array_message() {
  return read_failure<T>("[]").message;
}

// Each count covers optional fields too, so adding a field to a record changes its expected text
// here. ChatMessage says 4 although a role alone is enough to read one.
TEST(ChatRecords, NamesThemselvesInTypeAndLengthErrors) {
  const struct {
    std::string type_error;
    std::string length_error;
    std::string_view expected;
  } cases[] = {
      {read_failure<ChatExecutionRequest>("1").message, short_array_message<ChatExecutionRequest>(),
       "struct ChatExecutionRequest with 5 elements"},
      {read_failure<ChatMessage>("1").message, short_array_message<ChatMessage>(), "struct ChatMessage with 4 elements"},
      {read_failure<ChatToolCall>("1").message, short_array_message<ChatToolCall>(), "struct ChatToolCall with 3 elements"},
      {read_failure<ChatToolFunctionCall>("1").message, short_array_message<ChatToolFunctionCall>(),
       "struct ChatToolFunctionCall with 2 elements"},
      {read_failure<ChatToolDefinition>("1").message, short_array_message<ChatToolDefinition>(),
       "struct ChatToolDefinition with 2 elements"},
      {read_failure<ChatFunctionDefinition>("1").message, short_array_message<ChatFunctionDefinition>(),
       "struct ChatFunctionDefinition with 3 elements"},
      {read_failure<ChatNamedToolChoice>("1").message, short_array_message<ChatNamedToolChoice>(),
       "struct ChatNamedToolChoice with 2 elements"},
      {read_failure<ChatNamedToolFunction>("1").message, short_array_message<ChatNamedToolFunction>(),
       "struct ChatNamedToolFunction with 1 element"},
  };
  for (const auto& c : cases) {
    // One expected string serves both checks. The type error wants just the part before the word
    // with, so struct ChatMessage with 4 elements is cut to struct ChatMessage, while the length
    // error wants it whole.
    const std::string name = std::string(c.expected.substr(0, c.expected.find(" with ")));
    EXPECT_EQ(c.type_error, "invalid type: integer `1`, expected " + name);
    EXPECT_EQ(c.length_error, "invalid length 0, expected " + std::string(c.expected));
  }
}

// Changes the copy at each nested level that could be shared by mistake: a tool call in a list,
// the two free JSON values and the named tool choice. The original must still write its first
// text.
TEST(ChatRecords, CopiesShareNothing) {
  auto original = wire::from_json<ChatExecutionRequest>(
      R"({"messages":[{"role":"assistant","content":"a","tool_calls":[{"id":"c","type":"function",)"
      R"("function":{"name":"f","arguments":"{}"}}]}],"tools":[{"type":"function","function":{"name":"f",)"
      R"("parameters":{"type":"object"}}}],"tool_choice":{"type":"function","function":{"name":"f"}},)"
      R"("response_format":{"type":"json_object"}})");
  ChatExecutionRequest copy = original;
  (*copy.messages[0].tool_calls)[0].function.name = "g";
  copy.tools[0].function.parameters->get()["type"] = "array";
  std::get<ChatNamedToolChoice>(copy.tool_choice->value).function.name = "g";
  copy.response_format->get()["type"] = "text";
  EXPECT_EQ(wire::to_json(original),
            R"({"messages":[{"role":"assistant","content":"a","tool_calls":[{"id":"c","type":"function",)"
            R"("function":{"name":"f","arguments":"{}"}}]}],"tools":[{"type":"function","function":{"name":"f",)"
            R"("parameters":{"type":"object"}}}],"tool_choice":{"type":"function","function":{"name":"f"}},)"
            R"("parallel_tool_calls":false,"response_format":{"type":"json_object"}})");
  // Guards the check above: if none of the edits had reached the copy, the original would look
  // untouched for the wrong reason.
  EXPECT_NE(copy, original);
}

// A bare vector can be written without a record around it. An absent description or parameters is
// left out, but an empty parameters object is a value and is written as a pair of braces.
TEST(ChatRecords, ToolDefinitionListsAreWrittenAsOneArray) {
  const std::vector<ChatToolDefinition> tools{
      {ChatToolType::Function, {"a", "first", std::nullopt}},
      {ChatToolType::Function, {"b", std::nullopt, json::DynamicValue(nlohmann::json::object())}}};
  EXPECT_EQ(wire::to_json(tools),
            R"([{"type":"function","function":{"name":"a","description":"first"}},)"
            R"({"type":"function","function":{"name":"b","parameters":{}}}])");
}

}  // namespace
}  // namespace zarn::models
