/*
 * Recognises Rust source by plain text search and turns two kinds of bad whole-file write into a
 * refusal message. No parsing is done: marker strings decide whether a text is Rust, then brace
 * counting and a look at the last line decide whether it stops early. The write check combines
 * both with the path of each call and reports the first violation. The entry-point lookup is
 * separate and touches the node only through the `exists` callback, after the path has passed
 * may_probe_path.
 */
#include "src/tool_protocol/rust_source.hpp"

#include <array>
#include <fmt/format.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/json/utf8.hpp"
#include "core/text/text.hpp"
#include "src/tool_protocol/json_text.hpp"
#include "src/tool_protocol/loop_guards.hpp"

namespace zarn::tool_protocol {
namespace {

constexpr std::array<std::string_view, 12> kRustMarkers{"fn ",         "pub fn ",     "use std::", "println!(",
                                                        "eprintln!(",  "process::exit(", "let args:", "struct ",
                                                        "enum ",       "impl ",       "mod ",      "match "};
// Either of these outweighs the Rust markers, so a manifest whose comment mentions "fn " is still
// not taken for Rust source.
constexpr std::array<std::string_view, 2> kManifestMarkers{"[package]", "[dependencies]"};
constexpr std::array<std::string_view, 5> kOpenLineEndings{"(", "{", "::", ".", "="};
// Compared with the whole last line, unlike the endings above: "else" alone matches, "} else" does
// not.
constexpr std::array<std::string_view, 8> kOpenLineWords{"if",    "for",   "else",    "loop",
                                                         "match", "while", "println", "eprintln"};
constexpr std::array<std::string_view, 2> kManifestEntryPoints{"src/main.rs", "src/lib.rs"};

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& needles) {
  for (const std::string_view needle : needles) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

// Braces outside double-quoted strings do not balance, or a string is left open.
bool braces_left_open(std::string_view text) noexcept {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      // Braces inside a string are not counted: in `fn main() { println!("}"); }` the depth goes
      // to 1 and back to 0.
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      if (depth < std::numeric_limits<std::size_t>::max()) ++depth;
    } else if (c == '}') {
      // A closing brace with nothing open settles it at once, so "} {" is unbalanced although its
      // counts agree; it also keeps the unsigned depth from wrapping.
      if (depth == 0) return true;
      --depth;
    }
  }
  return depth != 0 || in_string;
}

// Walks backwards one line at a time and returns a trimmed view into `text`, so the text must
// outlive the result. Blank lines are skipped; if there is nothing else, the view is empty.
std::string_view last_nonempty_line(std::string_view text) {
  while (!text.empty()) {
    const std::size_t start = text.rfind('\n');
    std::string_view line = start == std::string_view::npos ? text : text.substr(start + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    if (!line.empty()) return line;
    if (start == std::string_view::npos) break;
    text = text.substr(0, start);
  }
  return {};
}

}  // namespace

bool node_path_exists(const std::filesystem::path& path) {
  // The error_code overload reports a failure such as denied access as a value instead of
  // throwing.
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  return !error && std::filesystem::exists(status);
}

// The test is on the path's text alone. Whole components are compared, so "a/../b" is refused and
// "a/..b" is accepted; an empty path is refused as well.
bool may_probe_path(const std::filesystem::path& path) {
  if (path.empty() || path.has_root_path()) return false;
  for (const auto& component : path) {
    if (component == "..") return false;
  }
  return true;
}

bool looks_like_rust_source_content(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  return !trimmed.empty() && contains_any(trimmed, kRustMarkers) && !contains_any(trimmed, kManifestMarkers);
}

bool looks_like_incomplete_rust_source_content(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  // Text without a Rust marker is not called incomplete, however its braces stand.
  if (!looks_like_rust_source_content(trimmed)) return false;
  if (braces_left_open(trimmed)) return true;
  const std::string_view line = last_nonempty_line(trimmed);
  for (const std::string_view ending : kOpenLineEndings) {
    if (line.ends_with(ending)) return true;
  }
  for (const std::string_view word : kOpenLineWords) {
    if (line == word) return true;
  }
  return false;
}

std::optional<std::string> likely_rust_entrypoint_for_manifest(std::string_view path, const PathExists& exists) {
  const std::filesystem::path manifest(path);
  if (manifest.filename() != "Cargo.toml") return std::nullopt;
  for (const std::string_view entry : kManifestEntryPoints) {
    // "app/Cargo.toml" gives "app/src/main.rs" and then "app/src/lib.rs"; a bare "Cargo.toml" has
    // an empty parent and gives "src/main.rs".
    const std::filesystem::path candidate = manifest.parent_path() / entry;
    // The order matters: `exists` is not called for a candidate that may_probe_path refuses, such
    // as one built from "../Cargo.toml".
    if (may_probe_path(candidate) && exists(candidate)) return zarn::json::utf8::to_valid_lossy(candidate.native());
  }
  return std::nullopt;
}

std::optional<std::string> rust_source_write_violation(std::span<const models::ChatToolCall> calls) {
  for (const auto& call : calls) {
    const std::string_view name = call.function.name;
    if (name != "write" && name != "write_file") continue;
    const auto arguments = read_json(call.function.arguments);
    // Calls with unreadable arguments, no path or no string content are passed over here, not
    // reported as violations.
    if (!arguments.ok()) continue;
    const auto path = tool_call_path(name, arguments.value());
    if (!path) continue;
    const auto content = arguments.value().find("content");
    if (content == arguments.value().end() || !content->is_string()) continue;
    const std::string_view body = text::trim(content->get_ref<const std::string&>());
    // This is a suffix test, so "my-Cargo.toml" matches too, while the entry-point lookup wants
    // the exact file name.
    if (path->ends_with("Cargo.toml") && looks_like_rust_source_content(body)) {
      return fmt::format("tool call '{}' tried to write Rust source into '{}'", name, *path);
    }
    // For "src/main.rs" the body `fn main() {` ends at depth 1 and is refused, while `fn main()
    // {}` passes.
    if (path->ends_with(".rs") && looks_like_incomplete_rust_source_content(body)) {
      return fmt::format("tool call '{}' contained incomplete Rust source for '{}'", name, *path);
    }
  }
  return std::nullopt;
}

}  // namespace zarn::tool_protocol
