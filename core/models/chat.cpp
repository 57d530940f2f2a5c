/*
 * Reads and writes the chat records as JSON from constexpr tables that pair a wire name with a
 * member pointer and, where needed, a rule for absent or none values. Nested members are handled
 * through their own types, so a request leads to its messages, then to their tool calls. Message
 * content takes a separate path: a custom codec hands it to the normaliser on reading. The macros
 * at the end bind the tables, private to this unit, to the types declared in the header. Renaming,
 * reordering or changing a write rule can alter the text that the prompt-render cache hashes.
 */
#include "core/models/chat.hpp"

#include "core/models/chat_content.hpp"
#include "core/wire/schema.hpp"

namespace zarn::models {

using wire::field;
using wire::Read;
using wire::Written;

namespace {

// `content` is always written as one string; on reading it goes through the normalisation.
struct ChatMessageContentCodec {
  static void write(json::Writer& w, const std::string& v) { w.string(v); }
  // Reading loses the sender's shape: two text parts "a" and "b" become "ab", and a later write
  // gives the plain string "ab", not the array.
  static void read(const json::Value& j, std::string& out, const wire::ReadContext&) {
    // A refused shape throws inside the call, so the assignment is not reached and `out` keeps its
    // earlier value.
    out = deserialize_chat_message_content(j);
  }
};

// A row holds the enumerator, its variant name and its wire string, so ChatRole::Tool travels as
// "tool".
constexpr auto kChatRole = wire::enumeration<ChatRole>("ChatRole", {
    {ChatRole::System, "System", "system"},
    {ChatRole::Developer, "Developer", "developer"},
    {ChatRole::User, "User", "user"},
    {ChatRole::Assistant, "Assistant", "assistant"},
    {ChatRole::Tool, "Tool", "tool"},
});

constexpr auto kChatToolType = wire::enumeration<ChatToolType>("ChatToolType", {
    {ChatToolType::Function, "Function", "function"},
});

constexpr auto kChatToolChoiceMode = wire::enumeration<ChatToolChoiceMode>("ChatToolChoiceMode", {
    {ChatToolChoiceMode::Auto, "Auto", "auto"},
    {ChatToolChoiceMode::None, "None", "none"},
    {ChatToolChoiceMode::Required, "Required", "required"},
});

// `arguments` is a string member, so the JSON text inside it is written as an escaped string and
// not as a nested object.
constexpr auto kChatToolFunctionCall = wire::record<ChatToolFunctionCall>(
    "ChatToolFunctionCall",
    field("name", &ChatToolFunctionCall::name),
    field("arguments", &ChatToolFunctionCall::arguments));

// `type` has no rule for absence, so it must be sent even though the struct starts it at Function.
constexpr auto kChatToolCall = wire::record<ChatToolCall>(
    "ChatToolCall",
    field("id", &ChatToolCall::id),
    field("type", &ChatToolCall::type),
    field("function", &ChatToolCall::function));

// The 1 is the shortest accepted array form: ["f"] gives the name "f" and leaves `description` and
// `parameters` none.
constexpr auto kChatFunctionDefinition = wire::record_with_min_length<ChatFunctionDefinition>(
    "ChatFunctionDefinition", 1,
    field("name", &ChatFunctionDefinition::name),
    field("description", &ChatFunctionDefinition::description, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("parameters", &ChatFunctionDefinition::parameters, Written::OmitWhenNone, Read::NoneWhenAbsent));

constexpr auto kChatToolDefinition = wire::record<ChatToolDefinition>(
    "ChatToolDefinition",
    field("type", &ChatToolDefinition::type),
    field("function", &ChatToolDefinition::function));

constexpr auto kChatNamedToolFunction = wire::record<ChatNamedToolFunction>(
    "ChatNamedToolFunction",
    field("name", &ChatNamedToolFunction::name));

constexpr auto kChatNamedToolChoice = wire::record<ChatNamedToolChoice>(
    "ChatNamedToolChoice",
    field("type", &ChatNamedToolChoice::type),
    field("function", &ChatNamedToolChoice::function));

// With no tag to read, the value itself selects the alternative: "auto" gives a mode, while
// {"type":"function","function":{"name":"f"}} gives a named choice.
constexpr auto kChatToolChoice = wire::untagged<ChatToolChoice>("ChatToolChoice", &ChatToolChoice::value);

// Only `role` is required. A missing `content` takes the default empty string without the codec,
// and a null one reaches the same result through it. A none `tool_calls` drops its key, whereas a
// present empty list keeps it, so the two differ in the written text.
constexpr auto kChatMessage = wire::record_with_min_length<ChatMessage>(
    "ChatMessage", 1,
    field("role", &ChatMessage::role),
    wire::field_with<ChatMessageContentCodec>("content", &ChatMessage::content, Written::Always,
                                              Read::DefaultWhenAbsent),
    field("tool_calls", &ChatMessage::tool_calls, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("tool_call_id", &ChatMessage::tool_call_id, Written::OmitWhenNone, Read::NoneWhenAbsent));

// `tools` and `parallel_tool_calls` are written even when the sender left them out:
// {"messages":[]} comes back with an empty `tools` list and `parallel_tool_calls` false, but
// without `tool_choice` or `response_format`.
constexpr auto kChatExecutionRequest = wire::record_with_min_length<ChatExecutionRequest>(
    "ChatExecutionRequest", 1,
    field("messages", &ChatExecutionRequest::messages),
    field("tools", &ChatExecutionRequest::tools, Written::Always, Read::DefaultWhenAbsent),
    field("tool_choice", &ChatExecutionRequest::tool_choice, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("parallel_tool_calls", &ChatExecutionRequest::parallel_tool_calls, Written::Always,
          Read::DefaultWhenAbsent),
    field("response_format", &ChatExecutionRequest::response_format, Written::OmitWhenNone,
          Read::NoneWhenAbsent));

}  // namespace

ZARN_WIRE_ENUM_IMPL(ChatRole, kChatRole)
ZARN_WIRE_ENUM_IMPL(ChatToolType, kChatToolType)
ZARN_WIRE_ENUM_IMPL(ChatToolChoiceMode, kChatToolChoiceMode)
ZARN_WIRE_RECORD_IMPL(ChatToolFunctionCall, kChatToolFunctionCall)
ZARN_WIRE_RECORD_IMPL(ChatToolCall, kChatToolCall)
ZARN_WIRE_RECORD_IMPL(ChatFunctionDefinition, kChatFunctionDefinition)
ZARN_WIRE_RECORD_IMPL(ChatToolDefinition, kChatToolDefinition)
ZARN_WIRE_RECORD_IMPL(ChatNamedToolFunction, kChatNamedToolFunction)
ZARN_WIRE_RECORD_IMPL(ChatNamedToolChoice, kChatNamedToolChoice)
ZARN_WIRE_UNTAGGED_IMPL(ChatToolChoice, kChatToolChoice)
ZARN_WIRE_RECORD_IMPL(ChatMessage, kChatMessage)
ZARN_WIRE_RECORD_IMPL(ChatExecutionRequest, kChatExecutionRequest)

}  // namespace zarn::models
