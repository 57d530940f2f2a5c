#pragma once
// Rust source as models write it through a whole-file write tool: two faults are cheap to see,
// Rust code put into the package manifest and Rust source cut off before the file ends. The
// heuristics here recognise both; the write check turns them into a refusal of the calls.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/models/chat.hpp"

namespace zarn::tool_protocol {

// Whether a file exists on the node. Model output chooses the paths that reach it, so the
// callers here ask only about relative paths without ".." components (see may_probe_path).
using PathExists = std::function<bool(const std::filesystem::path&)>;

// The node's file system: metadata can be read for the path (whatever its kind); any error
// counts as missing.
bool node_path_exists(const std::filesystem::path& path);

// A relative path without ".." components: the only kind whose existence model output may ask about.
bool may_probe_path(const std::filesystem::path& path);

// The trimmed text holds a Rust marker ("fn ", "struct ", "use std::", ...) and neither
// "[package]" nor "[dependencies]".
bool looks_like_rust_source_content(std::string_view text);

// Rust source that stops early: braces that do not balance (outside double-quoted strings), an
// open string, or a last line that ends in "(", "{", "::", "." or "=" or is a bare keyword.
bool looks_like_incomplete_rust_source_content(std::string_view text);

// For a path whose last component is "Cargo.toml": "src/main.rs" beside it when that exists,
// else "src/lib.rs" when that exists; nothing otherwise, and nothing for a candidate that
// may_probe_path refuses.
std::optional<std::string> likely_rust_entrypoint_for_manifest(std::string_view path, const PathExists& exists);

// The first "write" or "write_file" call that puts Rust source into a path ending in
// "Cargo.toml", or incomplete Rust source into a path ending in ".rs": its refusal message.
std::optional<std::string> rust_source_write_violation(std::span<const models::ChatToolCall> calls);

}  // namespace zarn::tool_protocol
