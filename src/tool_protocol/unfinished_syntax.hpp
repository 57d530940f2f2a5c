#pragma once
// Whether model output is, or may still become, tool-call syntax rather than an answer for a
// person: the parser fails an answer that holds broken or unfinished tool syntax, and the
// progress reporter holds back the streamed text of a tool-enabled chat while it may still
// turn into a tool call. Also the removal of a prompt echo: leading paragraphs that repeat the
// chat prompt's own section headings or the system prompt of the coding tool opencode.
//
// Every function is pure and linear in the text's length (the brace rules read the text's
// embedded objects from one index instead of parsing at every "{").

#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "core/models/chat.hpp"

namespace zarn::tool_protocol {

// Unfinished tool syntax: a start like "<tool" or "[tool" (white space and ASCII case ignored)
// when the text holds no tool-protocol object; a lone "<tool_call:...>" or "[tool_call:...]"
// marker; an object that has begun (a "{" then a quote or "}") but not closed and is followed by
// a quoted protocol key; or a start with "<tool_call", "[tool_call", "<tool_name>" or "<name>".
bool looks_like_incomplete_tool_protocol_output(std::string_view text);

// The trimmed text starts with "<invoke", or with "<T>" or "T(" for an offered tool T.
bool looks_like_direct_tool_protocol_output(std::string_view text, std::span<const models::ChatToolDefinition> tools);

// A first paragraph of prose and then unfinished tool syntax, or an offered tool's element.
bool looks_like_embedded_tool_protocol_output(std::string_view text, std::span<const models::ChatToolDefinition> tools);

// The trimmed text opens a code fence that nothing closes yet.
bool looks_like_incomplete_markdown_fence_opener(std::string_view text);

// The trimmed text split at its first blank line (two line feeds) into the first paragraph and
// the rest, neither trimmed; the rest is empty without a blank line. Nothing for empty text.
std::optional<std::pair<std::string_view, std::string_view>> split_first_paragraph(std::string_view text);

// The trimmed text without its leading paragraphs that echo the prompt; a view of the input.
std::string_view strip_known_opencode_prompt_echo_prefix(std::string_view text);

// Text that has not become tool syntax yet but may with the next bytes: the beginning of a
// tool marker, of an offered tool's element or call, of a protocol object's first key or of a
// command word, at a place where the finished syntax would count; syntax that a text form reads
// anywhere (a tagged marker or wrapper, an invoke, name or offered tool's element) or the
// beginning of it at the end; a fence being opened; or a fenced block, still open, that is a
// shell block or begins a call in function notation. Only streaming needs this: a finished
// answer is judged as it stands.
bool looks_like_tool_syntax_in_progress(std::string_view text, std::span<const models::ChatToolDefinition> tools);

// Whether the visible content of a tool-enabled chat, streamed while it is generated, must be
// held back for now: it is the completion notice, an unclosed fence opener, unfinished, direct or
// embedded tool syntax, or (unless `output_complete` says no more text follows) tool syntax in
// progress; or it starts with the completion notice and what follows is one of these.
bool withholds_streamed_tool_content(std::string_view content, std::span<const models::ChatToolDefinition> tools,
                                     bool output_complete);

// Whether tool calls read from a text that is still growing are final: only calls of a complete
// tool-protocol object that ends the text, outside any other tool syntax, are. Calls read from
// text forms, which the next bytes can still change (another argument element or call, the rest
// of a command line), wait for the end of the generation.
bool streamed_tool_calls_are_settled(std::string_view text, std::span<const models::ChatToolDefinition> tools);

}  // namespace zarn::tool_protocol
