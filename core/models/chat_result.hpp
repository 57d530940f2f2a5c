#pragma once
// The result of a chat job: the answer text and the tool calls read from the model's output.

#include <optional>
#include <string>
#include <vector>

#include "core/models/chat.hpp"
#include "core/wire/codec.hpp"

namespace zarn::models {

// Both none is a valid result (the model produced nothing usable); it is written as just the tag.
struct ChatExecutionResult {
  std::optional<std::string> content;
  std::optional<std::vector<ChatToolCall>> tool_calls;  // present but empty is written as []
  bool operator==(const ChatExecutionResult&) const = default;
};
ZARN_WIRE_RECORD(ChatExecutionResult);

}  // namespace zarn::models
