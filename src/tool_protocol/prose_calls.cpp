/*
 * Turns a plain-text answer into at most one tool call, either a file write or a bash command. The
 * write path first rules out other tool syntax, then takes the file last read from the
 * conversation, pulls a body out of the answer, and may redirect Rust content to a better path.
 * The bash path picks a candidate text, reduces it to a single line and judges that line by rules
 * that depend on whether it came from a fence. Both return nothing at the first failed test and
 * draw a call id only once every test has passed. Intermediate results are mostly views into the
 * answer text, copied when the call or body is built.
 */
#include "src/tool_protocol/prose_calls.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/json/utf8.hpp"
#include "core/text/text.hpp"
#include "src/tool_protocol/function_style.hpp"
#include "src/tool_protocol/json_text.hpp"
#include "src/tool_protocol/offered_tools.hpp"
#include "src/tool_protocol/protocol_json.hpp"
#include "src/tool_protocol/tool_call_values.hpp"

namespace zarn::tool_protocol {
namespace {

using JsonValue = nlohmann::json;

// Syntax of other tool-call forms; an answer holding any of it is no file body.
constexpr std::array<std::string_view, 11> kOtherToolSyntax{
    "<edit>",   "edit(",         "<tool_calls",  "[write]",      "[edit]",       "<write_file>",
    "write_file(", "[write_file]", "<apply_patch>", "apply_patch(", "[apply_patch]"};

// Compared with lowercased text, so entries must be lowercase. The trailing spaces keep "run "
// from matching "running" or "runc".
constexpr std::array<std::string_view, 9> kProseOpeners{"run ", "use ", "try ",  "you can ",   "i can ",
                                                       "i will ", "i'll ", "let's ", "the command"};

// Compared with the whole first word of a line, so "go" does not match "gofmt".
constexpr std::array<std::string_view, 59> kCommandWords{
    "sh",      "ls",      "rm",      "mv",     "cp",     "uv",        "go",       "rg",    "zsh",   "git",
    "cat",     "pwd",     "pip",     "npm",    "bun",    "mvn",       "sed",      "awk",   "tar",   "zip",
    "npx",     "bash",    "echo",    "pip3",   "node",   "pnpm",      "yarn",     "deno",  "java",  "make",
    "just",    "psql",    "curl",    "wget",   "find",   "grep",      "open",     "code",  "cargo", "rustc",
    "mkdir",   "touch",   "javac",   "cmake",  "mysql",  "chmod",     "chown",    "unzip", "rustup", "printf",
    "python",  "gradle",  "docker",  "python3", "kubectl", "sqlite3", "terraform", "redis-cli", "docker-compose"};

// These opener tables are matched against the start of a trimmed line; the trailing space keeps
// "let " from matching "letter".
constexpr std::array<std::string_view, 9> kRustOpeners{"fn ", "use ", "pub ", "impl ", "struct ", "enum ", "mod ", "#![", "let "};
constexpr std::array<std::string_view, 3> kPythonOpeners{"import ", "from ", "def "};
constexpr std::array<std::string_view, 6> kScriptOpeners{"import ", "export ", "function ", "const ", "let ", "class "};
constexpr std::array<std::string_view, 9> kCommonOpeners{"fn ",    "use ",  "import ",    "from ", "function ",
                                                        "const ", "class ", "<!DOCTYPE", "<html"};
constexpr std::array<std::string_view, 4> kScriptExtensions{"js", "ts", "jsx", "tsx"};
constexpr std::array<std::string_view, 4> kShellFenceLanguages{"sh", "zsh", "bash", "shell"};

constexpr std::string_view kFence = "```";


// Both views point into the text that was scanned, so a block must not outlive it.
struct FencedBlock {
  std::string_view info;  // the rest of the opening fence's line
  std::string_view body;  // trimmed
};

// Every complete fenced block, in order; the walk ends at an opening fence that no line end and
// closing fence follow.
std::vector<FencedBlock> fenced_blocks(std::string_view text) {
  std::vector<FencedBlock> blocks;
  std::size_t offset = 0;
  while (true) {
    const std::size_t open = text.find(kFence, offset);
    if (open == std::string_view::npos) break;
    const std::size_t line_end = text.find('\n', open + kFence.size());
    if (line_end == std::string_view::npos) break;
    // The search starts after the opening line, so backticks on that line belong to the info
    // string. For "```sh\nls\n```", open is 0, line_end 5 and close 9, giving info "sh" and body
    // "ls"; the walk resumes at 12.
    const std::size_t close = text.find(kFence, line_end + 1);
    if (close == std::string_view::npos) break;
    blocks.push_back({text.substr(open + kFence.size(), line_end - open - kFence.size()),
                      text::trim(text.substr(line_end + 1, close - line_end - 1))});
    offset = close + kFence.size();
  }
  return blocks;
}

// The extension of the path's file name; empty without one (a leading dot alone is none).
std::string_view file_extension(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // ".bashrc" has no extension, while "src/a.test.ts" gives "ts" because the last dot counts.
  if (dot == std::string_view::npos || dot == 0) return {};
  const std::string_view extension = name.substr(dot + 1);
  // An extension that is not valid UTF-8 is treated as absent.
  return zarn::json::utf8::is_valid(extension) ? extension : std::string_view();
}

// The argument key for the path follows the tool's name: "filePath" for "write", "path" otherwise.
// The caller must pass one of the two tools that write_tool selects.
std::optional<models::ChatToolCall> write_call(const models::ChatToolDefinition& tool, std::string_view path,
                                               std::string_view content, const CallIdSource& ids) {
  const std::string_view path_key = tool.function.name == "write" ? "filePath" : "path";
  JsonValue arguments = JsonValue::object();
  arguments["content"] = content;
  arguments[std::string(path_key)] = path;
  return make_tool_call(ids.next(), tool.function.name, compact_json(arguments));
}

// When both names are offered, the one earlier in the request wins. The pointer refers into
// request.tools.
const models::ChatToolDefinition* write_tool(const models::ChatExecutionRequest& request) {
  if (tool_choice_is_none(request)) return nullptr;
  for (const auto& tool : request.tools) {
    if (tool.function.name == "write" || tool.function.name == "write_file") return &tool;
  }
  return nullptr;
}

// The one command a candidate text holds, as written; nothing unless exactly one line remains
// once blank lines and prompt markers are dropped.
std::optional<std::string_view> single_command_line(std::string_view candidate) {
  std::optional<std::string_view> only;
  for (std::string_view line : text::split_lines(candidate)) {
    line = text::trim(line);
    if (line.empty()) continue;
    if (line.starts_with("$ ")) {
      line.remove_prefix(2);
    } else if (line.starts_with('$')) {
      line.remove_prefix(1);
    }
    // A second non-blank line means the text is a script or a mix of prose and command, so no line
    // is chosen: "$ ls" followed by blank lines gives "ls", but "ls\npwd" gives nothing.
    if (only) return std::nullopt;
    only = line;
  }
  if (!only) return std::nullopt;
  std::string_view line = text::trim(*only);
  // The size test keeps a lone backtick from counting as both the opening and the closing one.
  if (line.size() > 1 && line.starts_with('`') && line.ends_with('`')) line = text::trim(line.substr(1, line.size() - 2));
  return line;
}

// Looser than looks_like_shell_command, since the fence already marks the text as a command: "foo
// | bar" passes for its operator although "foo" is no known word, while "foo bar" does not.
bool fenced_line_is_command(std::string_view line) {
  const std::string lowered = text::ascii_lowercase(line);
  // Must precede the operator test, or a sentence such as "Run a; then b" would pass for its
  // semicolon.
  if (text::starts_with_any(lowered, kProseOpeners)) return false;
  // Markup and JSON often contain "<", ">" or "|" and would otherwise pass as commands below. The
  // empty test guards front(), as a line holding only "$" arrives here empty.
  if (!line.empty() && (line.front() == '<' || line.front() == '[' || line.front() == '{')) return false;
  // The path tests are repeated because looks_like_shell_command refuses a line ending in a full
  // stop, even when it starts with a path.
  if (looks_like_shell_command(line) || line.starts_with("./") || line.starts_with('/')) return true;
  for (const std::string_view operator_text : {";", "&&", "||", "|", ">", "<"}) {
    if (line.find(operator_text) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::optional<models::ChatToolCall> synthesize_write_tool_call_from_text(std::string_view text,
                                                                         const models::ChatExecutionRequest& request,
                                                                         const CallIdSource& ids,
                                                                         const PathExists& exists) {
  const std::string_view trimmed = text::trim(text);
  // The markers are searched for anywhere in the answer, with letter case kept, so even a mention
  // of one in prose stops the write.
  for (const std::string_view marker : kOtherToolSyntax) {
    if (trimmed.find(marker) != std::string_view::npos) return std::nullopt;
  }
  if (looks_like_function_style_tool_invocation(trimmed)) return std::nullopt;
  if (const auto block = extract_last_fenced_code_block(trimmed); block && looks_like_function_style_tool_invocation(*block)) {
    return std::nullopt;
  }
  const auto* tool = write_tool(request);
  if (tool == nullptr) return std::nullopt;
  // The path comes from the conversation, not from the answer, so without an earlier successful
  // read there is nothing to write to.
  const auto target = last_successful_read_target(request.messages);
  if (!target) return std::nullopt;
  const auto content = extract_replacement_file_content(text, *target);
  if (!content) return std::nullopt;
  const std::string path = preferred_write_fallback_target(request.messages, *target, *content, exists);
  // Tests the final path rather than the target, because Rust content shown after reading a
  // manifest may just have been redirected to a ".rs" file.
  if (path.ends_with(".rs") && looks_like_incomplete_rust_source_content(*content)) return std::nullopt;
  return write_call(*tool, path, *content, ids);
}

std::optional<std::string> extract_replacement_file_content(std::string_view text, std::string_view target) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty() || extract_tool_protocol_json_candidate(trimmed)) return std::nullopt;
  const std::string_view extension = file_extension(target);
  const bool rust = text::ascii_lowercase(extension) == "rs";

  std::optional<std::string_view> last_source;
  std::optional<std::string_view> last_any;
  // Later blocks overwrite earlier ones, so the last match wins. Non-empty blocks are kept in two
  // ranks: those that look like source and those of whatever kind.
  for (const auto& block : fenced_blocks(trimmed)) {
    if (block.body.empty()) continue;
    last_any = block.body;
    bool source = rust && looks_like_rust_source_content(block.body);
    for (const std::string_view line : text::split_lines(block.body)) {
      if (source) break;
      source = line_looks_like_source_code(line, extension);
    }
    if (source) last_source = block.body;
  }
  if (last_source) return std::string(*last_source);
  // With no extension to judge by, the last non-empty block is accepted as it is. With one, a
  // block that does not look like source is passed over and the line scan below decides.
  if (extension.empty() && last_any) return std::string(*last_any);

  const auto lines = text::split_lines(trimmed);
  // Only the first source-like line is tried, and the body runs from it to the end of the answer.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!line_looks_like_source_code(lines[i], extension)) continue;
    std::string body;
    for (std::size_t j = i; j < lines.size(); ++j) {
      if (j > i) body += '\n';
      body += lines[j];
    }
    const std::string_view content = text::trim(body);
    // A single line is too weak as evidence: for a ".py" target, a closing sentence like "from the
    // file above" starts with an opener too.
    if (content.find('\n') == std::string_view::npos) return std::nullopt;
    return std::string(content);
  }
  return std::nullopt;
}

std::string preferred_write_fallback_target(Messages messages, std::string_view target, std::string_view content,
                                            const PathExists& exists) {
  // Content that does not look like Rust skips the redirects. Otherwise a ".rs" file read earlier
  // wins over the manifest's entry point, so after reading src/a.rs and then Cargo.toml, Rust
  // content goes to src/a.rs. A manifest with no likely entry point falls through to the target
  // itself.
  if (looks_like_rust_source_content(content)) {
    if (auto source = last_successful_read_target(messages, ".rs")) return std::move(*source);
    if (target.ends_with("Cargo.toml")) {
      if (auto entry = likely_rust_entrypoint_for_manifest(target, exists)) return std::move(*entry);
    }
  }
  return std::string(target);
}

bool line_looks_like_source_code(std::string_view line, std::string_view extension) {
  const std::string_view trimmed = text::trim(line);
  if (trimmed.empty()) return false;
  if (extension == "rs") return text::starts_with_any(trimmed, kRustOpeners);
  if (extension == "py") return text::starts_with_any(trimmed, kPythonOpeners);
  if (text::is_one_of(extension, kScriptExtensions)) return text::starts_with_any(trimmed, kScriptOpeners);
  return text::starts_with_any(trimmed, kCommonOpeners);
}

// An empty info string counts, so an untagged fence is treated as shell.
bool is_shell_fence_language(std::string_view info) {
  const std::string language = text::ascii_lowercase(text::trim(info));
  return language.empty() || text::is_one_of(language, kShellFenceLanguages);
}

// The span refers to a constant table with static storage, so it stays valid for the whole run.
std::span<const std::string_view> shell_command_words() noexcept { return kCommandWords; }

bool looks_like_shell_command(std::string_view line) {
  if (line.empty()) return false;
  // A final full stop marks a sentence, except as a separate argument: "git add ." passes, "git
  // status." does not.
  if (line.ends_with('.') && !line.ends_with(" .")) return false;
  if (text::starts_with_any(text::ascii_lowercase(line), kProseOpeners)) return false;
  std::string_view word = text::trim_start(line);
  // Cuts the first word at the first Unicode white space. Stepping by the decoded length keeps the
  // scan on character boundaries, so multi-byte spaces are recognised too; a line without white
  // space is one word.
  for (std::size_t at = 0; at < word.size();) {
    const auto [code, length] = zarn::json::utf8::decode(word.substr(at));
    if (text::is_unicode_whitespace(code)) {
      word = word.substr(0, at);
      break;
    }
    at += length;
  }
  while (word.starts_with('`')) word.remove_prefix(1);
  while (word.ends_with('`')) word.remove_suffix(1);
  // Empty for a line of only white space or a first word of only backticks. Backticks around the
  // first word alone were stripped above, so "`ls` -la" is tested as "ls".
  if (word.empty()) return false;
  return word.starts_with("./") || word.starts_with('/') || text::is_one_of(word, kCommandWords);
}

std::optional<models::ChatToolCall> synthesize_auto_tool_call_from_text(std::string_view text,
                                                                        const models::ChatExecutionRequest& request,
                                                                        const CallIdSource& ids) {
  if (tool_choice_is_none(request) || find_offered_tool(request.tools, "bash") == nullptr) return std::nullopt;
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return std::nullopt;

  std::optional<std::string_view> candidate;
  bool fenced = true;
  std::optional<FencedBlock> last_shell_block;
  for (const auto& block : fenced_blocks(trimmed)) {
    // Blocks in other languages are ignored, so a shell block followed by a JSON block still
    // supplies the candidate.
    if (is_shell_fence_language(block.info)) last_shell_block = block;
  }
  // Declared at this level because the candidate, and later the chosen line, may be views into it;
  // it must live until the arguments are built.
  std::string unclosed;  // the body of a shell fence that the answer never closed
  if (last_shell_block && !last_shell_block->body.empty()) {
    candidate = last_shell_block->body;
  } else if (trimmed.starts_with(kFence)) {
    const auto lines = text::split_lines(trimmed);
    // The first line starts with the fence, so the cut is in range. An answer opening with another
    // language's fence, such as "```python", yields no call.
    if (!is_shell_fence_language(lines.front().substr(kFence.size()))) {
      return std::nullopt;
    }
    for (std::size_t i = 1; i < lines.size(); ++i) {
      if (i > 1) unclosed += '\n';
      unclosed += lines[i];
    }
    std::string_view rest = unclosed;
    if (rest.ends_with(kFence)) rest.remove_suffix(kFence.size());
    candidate = text::trim(rest);
  } else {
    // Without a usable fence the entire answer is the candidate, so one added sentence on its own
    // line makes single_command_line refuse it.
    candidate = trimmed;
    fenced = false;
  }

  const auto line = single_command_line(*candidate);
  if (!line) return std::nullopt;
  // Unfenced text must pass the stricter test, which needs a path or known command word at the
  // start; an operator alone is not enough there.
  if (fenced ? !fenced_line_is_command(*line) : !looks_like_shell_command(*line)) return std::nullopt;
  JsonValue arguments = JsonValue::object();
  arguments["command"] = *line;
  arguments["description"] = kDefaultShellDescription;
  return make_tool_call(ids.next(), "bash", compact_json(arguments));
}

}  // namespace zarn::tool_protocol
