/*
 * Maps the chat result to JSON with one table in which both members are optional: a none value
 * loses its key, and a missing key reads as none.
 */
#include "core/models/chat_result.hpp"

#include "core/wire/schema.hpp"

namespace zarn::models {

using wire::field;
using wire::Read;
using wire::Written;

namespace {

constexpr auto kChatExecutionResult = wire::record<ChatExecutionResult>(
    "ChatExecutionResult",
    field("content", &ChatExecutionResult::content, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("tool_calls", &ChatExecutionResult::tool_calls, Written::OmitWhenNone, Read::NoneWhenAbsent));

}  // namespace

ZARN_WIRE_RECORD_IMPL(ChatExecutionResult, kChatExecutionResult)

}  // namespace zarn::models
