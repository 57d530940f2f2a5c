#pragma once
// Tool calls fitted to the request they answer, before they leave the parser: a write of Rust
// source into a manifest goes to the Rust file the model was working on, repeated calls are
// dropped, and without parallel tool calls only calls that do something new are kept.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/chat.hpp"
#include "src/tool_protocol/rust_source.hpp"

namespace zarn::tool_protocol {

// The calls in order, possibly fewer, some with rewritten arguments. `exists` tells whether a
// manifest's entry point is on the node; it is asked only about safe relative paths.
std::vector<models::ChatToolCall> normalize_tool_calls_for_request(const models::ChatExecutionRequest& request,
                                                                   std::vector<models::ChatToolCall> calls,
                                                                   const PathExists& exists);

// The member `key` of an arguments object, trimmed, when it is a string.
std::optional<std::string_view> argument_string(const nlohmann::json& arguments, std::string_view key);

}  // namespace zarn::tool_protocol
