#pragma once
// Chat job records: the conversation (messages, tool calls) and the tools offered to the model,
// as the control plane sends them in a chat or OpenClaw payload. The compact JSON of these
// records is also what the prompt-render cache hashes, so their written form must stay stable.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/dynamic.hpp"
#include "core/wire/codec.hpp"

namespace zarn::models {

enum class ChatRole { System, Developer, User, Assistant, Tool };
ZARN_WIRE_ENUM(ChatRole);

enum class ChatToolType { Function };
ZARN_WIRE_ENUM(ChatToolType);

enum class ChatToolChoiceMode { Auto, None, Required };
ZARN_WIRE_ENUM(ChatToolChoiceMode);

struct ChatToolFunctionCall {
  std::string name;
  std::string arguments;  // JSON text, kept exactly as the string held it
  bool operator==(const ChatToolFunctionCall&) const = default;
};
ZARN_WIRE_RECORD(ChatToolFunctionCall);

struct ChatToolCall {
  std::string id;
  ChatToolType type = ChatToolType::Function;
  ChatToolFunctionCall function;
  bool operator==(const ChatToolCall&) const = default;
};
ZARN_WIRE_RECORD(ChatToolCall);

struct ChatFunctionDefinition {
  std::string name;
  std::optional<std::string> description;
  std::optional<json::DynamicValue> parameters;  // JSON Schema of the arguments, as received
  bool operator==(const ChatFunctionDefinition&) const = default;
};
ZARN_WIRE_RECORD(ChatFunctionDefinition);

struct ChatToolDefinition {
  ChatToolType type = ChatToolType::Function;
  ChatFunctionDefinition function;
  bool operator==(const ChatToolDefinition&) const = default;
};
ZARN_WIRE_RECORD(ChatToolDefinition);

struct ChatNamedToolFunction {
  std::string name;
  bool operator==(const ChatNamedToolFunction&) const = default;
};
ZARN_WIRE_RECORD(ChatNamedToolFunction);

struct ChatNamedToolChoice {
  ChatToolType type = ChatToolType::Function;
  ChatNamedToolFunction function;
  bool operator==(const ChatNamedToolChoice&) const = default;
};
ZARN_WIRE_RECORD(ChatNamedToolChoice);

// Untagged: a mode string ("auto", "none", "required"), or a named-function object.
struct ChatToolChoice {
  std::variant<ChatToolChoiceMode, ChatNamedToolChoice> value;
  bool operator==(const ChatToolChoice&) const = default;
};
ZARN_WIRE_RECORD(ChatToolChoice);

struct ChatMessage {
  ChatRole role = ChatRole::User;
  // One text, whatever shape the sender used (see chat_content.hpp).
  std::string content;
  std::optional<std::vector<ChatToolCall>> tool_calls;
  std::optional<std::string> tool_call_id;
  bool operator==(const ChatMessage&) const = default;
};
ZARN_WIRE_RECORD(ChatMessage);

struct ChatExecutionRequest {
  std::vector<ChatMessage> messages;
  std::vector<ChatToolDefinition> tools;
  std::optional<ChatToolChoice> tool_choice;
  bool parallel_tool_calls = false;
  std::optional<json::DynamicValue> response_format;  // as received
  bool operator==(const ChatExecutionRequest&) const = default;
};
ZARN_WIRE_RECORD(ChatExecutionRequest);

}  // namespace zarn::models
