#pragma once
// Tool calls that a model wrote as prose: the new version of the file it just read, or one shell
// command it suggests. The last two forms the text synthesis tries: a write is made only for the
// file the conversation last read successfully, a shell call only for exactly one command line.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/models/chat.hpp"
#include "src/tool_protocol/call_ids.hpp"
#include "src/tool_protocol/loop_guards.hpp"
#include "src/tool_protocol/rust_source.hpp"

namespace zarn::tool_protocol {

// One call of the offered "write" (or "write_file") tool with the file body the answer shows
// for the file last read successfully; nothing when the answer holds other tool syntax, no write
// tool is offered (or the tool choice is none), or the body is Rust source cut off early.
std::optional<models::ChatToolCall> synthesize_write_tool_call_from_text(std::string_view text,
                                                                         const models::ChatExecutionRequest& request,
                                                                         const CallIdSource& ids,
                                                                         const PathExists& exists);

// One "bash" call for the single command line that the answer (or its last shell-fenced block) is.
std::optional<models::ChatToolCall> synthesize_auto_tool_call_from_text(std::string_view text,
                                                                        const models::ChatExecutionRequest& request,
                                                                        const CallIdSource& ids);

// The file body an answer shows for `target`: the last fenced block that looks like source for
// its extension (any last block when it has none), else the lines from the first one that looks
// like source on, when there are at least two. Nothing for an answer holding a protocol object.
std::optional<std::string> extract_replacement_file_content(std::string_view text, std::string_view target);

// Where Rust content goes: the latest ".rs" file read successfully, else the manifest's entry
// point when the target is a manifest; anything else goes to the target.
std::string preferred_write_fallback_target(Messages messages, std::string_view target, std::string_view content,
                                            const PathExists& exists);

// The trimmed line starts like source code of a file with extension `extension` (letter case
// kept: "rs", "py", the JavaScript family, else a mix of the common openers).
bool line_looks_like_source_code(std::string_view line, std::string_view extension);

// A line that starts with a known command word (or a path) and does not read as a sentence.
bool looks_like_shell_command(std::string_view line);

// The words that start a shell command line ("cargo", "ls", "npm", ...).
std::span<const std::string_view> shell_command_words() noexcept;

// The info string of a fence that opens a shell block: empty, "sh", "zsh", "bash" or "shell"
// (trimmed, ASCII case ignored).
bool is_shell_fence_language(std::string_view info);

}  // namespace zarn::tool_protocol
