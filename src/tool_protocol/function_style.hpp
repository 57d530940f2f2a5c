#pragma once
// Tool calls written in function notation: the tool's name, "(", a JSON object and ")", as the
// whole answer or inside the last fenced code block; and the reader of that last block, which
// other forms share.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/models/chat.hpp"

namespace zarn::tool_protocol {

// Three backticks open and close a fenced code block.
inline constexpr std::string_view kCodeFence = "```";

// A name and the arguments object exactly as the model wrote it (spaces and line breaks kept).
struct FunctionStyleInvocation {
  std::string name;
  std::string arguments;
  bool operator==(const FunctionStyleInvocation&) const = default;
};

// The trimmed text is `name(` + JSON object + `)`, `);` or nothing more, where the name is ASCII
// letters, digits, "_" and "-" and does not start with a digit.
std::optional<FunctionStyleInvocation> extract_function_style_invocation_candidate(std::string_view text);

// Whether the text is such an invocation, whatever the name.
bool looks_like_function_style_tool_invocation(std::string_view text);

// The invocation when its name is exactly an offered tool's name; never fails.
std::optional<FunctionStyleInvocation> extract_function_style_tool_call_candidate(
    std::string_view text, std::span<const models::ChatToolDefinition> tools);

// The same, applied to the body of the last fenced code block.
std::optional<FunctionStyleInvocation> extract_fenced_function_style_tool_call_candidate(
    std::string_view text, std::span<const models::ChatToolDefinition> tools);

// The trimmed body of the last complete fenced block (a line holding three backticks and maybe a
// label, the body, the next three backticks); nothing when that body is empty or no block closes.
std::optional<std::string_view> extract_last_fenced_code_block(std::string_view text);

}  // namespace zarn::tool_protocol
