#pragma once
// Whether model output is, or may still become, tool-call syntax rather than an answer for a
// person: the chat output parser fails an answer that holds broken tool syntax, and the progress
// builder holds streamed content back while it may still turn into a call. Also the removal of
// a prompt echo some models print before their answer. Pure functions, linear in the text.

#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "core/models/chat.hpp"

namespace zarn::tool_protocol {

// The trimmed output ends inside unfinished tool-call syntax: an opening tool-call marker
// without its end, or the start of a JSON object holding tool-protocol keys that never closes.
bool looks_like_incomplete_tool_protocol_output(std::string_view text);

// The trimmed output starts with "<invoke", or with "<T>" or "T(" for an offered tool T.
bool looks_like_direct_tool_protocol_output(std::string_view text, std::span<const models::ChatToolDefinition> tools);

// Tool syntax after a first paragraph of prose: the rest after the first blank line is
// unfinished tool syntax or starts with "<T>" for an offered tool T.
bool looks_like_embedded_tool_protocol_output(std::string_view text, std::span<const models::ChatToolDefinition> tools);

// The trimmed text opens a code fence (three backticks) that nothing after it closes.
bool looks_like_incomplete_markdown_fence_opener(std::string_view text);

// The trimmed text's first paragraph (up to the first blank line) and the rest after that blank
// line, neither trimmed; the rest is empty without a blank line. None for an empty text.
std::optional<std::pair<std::string_view, std::string_view>> split_first_paragraph(std::string_view text);

// The trimmed text without leading paragraphs that echo the chat prompt's section headings or
// the outside coding tool opencode's system prompt; a view into `text`.
std::string_view strip_known_opencode_prompt_echo_prefix(std::string_view text);

}  // namespace zarn::tool_protocol
