#pragma once
// The keys of the prompt-render cache: "{prefix}:{SHA-256 of the value's compact JSON}", for the
// whole prompt ("chat_prompt", the request), one message ("chat_message") and the tail
// ("chat_prompt_tail", the four values the tail depends on). Writing JSON never fails here, so
// every value has a key.

#include <string>
#include <string_view>

#include "core/models/chat.hpp"

namespace zarn::runtime {

// "{prefix}:{lower-case hexadecimal SHA-256 of `compact_json`}".
std::string prompt_render_cache_key(std::string_view prefix, std::string_view compact_json);

std::string whole_prompt_render_key(const models::ChatExecutionRequest& request);
std::string message_render_key(const models::ChatMessage& message);
// Over [tools, tool choice or null, parallel_tool_calls, response format or null]: two requests
// that differ only in `parallel_tool_calls` render the same tail under different keys.
std::string tail_render_key(const models::ChatExecutionRequest& request);

}  // namespace zarn::runtime
