#include "src/tool_protocol/unfinished_syntax.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "core/json/utf8.hpp"
#include "core/text/text.hpp"
#include "src/tool_protocol/json_object_spans.hpp"
#include "src/tool_protocol/loop_guards.hpp"
#include "src/tool_protocol/offered_tools.hpp"
#include "src/tool_protocol/prose_calls.hpp"
#include "src/tool_protocol/protocol_json.hpp"
#include "src/tool_protocol/text_search.hpp"

namespace zarn::tool_protocol {
namespace {

constexpr std::array<std::string_view, 4> kUnfinishedStarts{"<tool_call", "[tool_call", "<tool_name>", "<name>"};
constexpr std::array<std::string_view, 2> kLooseToolStarts{"[tool", "<tool"};
constexpr std::array<std::string_view, 6> kProtocolKeyNames{"tool_calls", "tool_call", "content",
                                                            "function",   "name",      "arguments"};
constexpr std::string_view kInvoke = "<invoke";
constexpr std::string_view kFence = "```";
// How far into a text its start is looked at for a loose tool tag.
constexpr std::size_t kLooseStartCharacters = 32;

constexpr std::array<std::string_view, 6> kPromptSectionHeadings{
    "[user]", "[system]", "[developer]", "[tool_protocol]", "[response_style]", "[tool_result_for]"};
constexpr std::array<std::string_view, 2> kPromptCallHeadings{"[tool_call:", "[tool_calls:"};
// Lines and headings of opencode's system prompt, which some models repeat before answering.
constexpr std::array<std::string_view, 10> kOpencodePromptFragments{
    "IMPORTANT: You must NEVER generate or guess URLs",
    "If the user asks for help or wants to give feedback inform them of the following",
    "/help: Get help with using opencode",
    "report the issue at https://github.com/sst/opencode/issues",
    "# Tone and style",
    "# Proactiveness",
    "# Following conventions",
    "# Code style",
    "# Doing tasks",
    "## Task Management",
};

constexpr bool is_ascii_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The first characters of the text without ASCII white space, lower-cased; `whole` tells
// whether they were all of the text.
std::string folded_start(std::string_view text, bool& whole) {
  std::string folded;
  std::size_t at = 0;
  for (std::size_t count = 0; count < kLooseStartCharacters && at < text.size(); ++count) {
    const std::size_t length = zarn::json::utf8::decode(text.substr(at)).length;
    for (const char c : text.substr(at, length)) {
      if (!is_ascii_space(c)) folded += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    at += length;
  }
  whole = at >= text.size();
  return folded;
}

// A lone "<tool_call:...>" or "[tool_call:...]" marker with nothing of a call after it.
bool is_lone_call_marker(std::string_view text) {
  constexpr std::size_t kOpenerLength = 11;
  const bool angle = text.starts_with("<tool_call:") && text.ends_with('>');
  const bool square = text.starts_with("[tool_call:") && text.ends_with(']');
  if ((!angle && !square) || text.size() <= kOpenerLength) return false;
  if (text.find_first_of("({") != std::string_view::npos) return false;
  return text.substr(kOpenerLength, text.size() - kOpenerLength - 1).find_first_of("\n<[") == std::string_view::npos;
}

// Where the last quoted protocol key starts; npos when there is none.
std::size_t last_protocol_key(std::string_view text) {
  std::size_t last = npos;
  std::string quoted;
  for (const std::string_view name : kProtocolKeyNames) {
    quoted = '"';
    quoted += name;
    quoted += '"';
    const std::size_t at = rfind_text(text, quoted);
    if (at != npos && (last == npos || at > last)) last = at;
  }
  return last;
}

// An object that has begun (a "{" and then a quote or "}") but does not close, with a quoted
// protocol key after its brace. Every brace is judged from one index of the complete objects.
bool holds_open_protocol_object(std::string_view text) {
  const std::size_t key = last_protocol_key(text);
  if (key == npos) return false;
  const auto complete = find_json_object_spans(text);
  auto next_complete = complete.begin();
  for (std::size_t brace = text.find('{'); brace != std::string_view::npos && brace < key;
       brace = text.find('{', brace + 1)) {
    while (next_complete != complete.end() && next_complete->begin < brace) ++next_complete;
    if (next_complete != complete.end() && next_complete->begin == brace) continue;
    const std::string_view after = text::trim_start(text.substr(brace + 1));
    if (after.starts_with('"') || after.starts_with('}')) return true;
  }
  return false;
}

// "<T>", and with `with_call` also "T(", at the start of the text for an offered tool T.
bool starts_with_offered_tool_syntax(std::string_view text, std::span<const models::ChatToolDefinition> tools,
                                     bool with_call) {
  return std::any_of(tools.begin(), tools.end(), [&](const models::ChatToolDefinition& tool) {
    const std::string_view name = tool.function.name;
    if (text.size() >= name.size() + 2 && text.front() == '<' && text.substr(1, name.size()) == name &&
        text[name.size() + 1] == '>') {
      return true;
    }
    return with_call && text.size() > name.size() && text.starts_with(name) && text[name.size()] == '(';
  });
}

// `text` is shorter than `whole` and begins it.
bool begins(std::string_view whole, std::string_view text) { return text.size() < whole.size() && whole.starts_with(text); }

// The text is the beginning, not yet the whole, of a marker or of an offered tool's element or call.
bool begins_tool_syntax(std::string_view text, std::span<const models::ChatToolDefinition> tools) {
  for (const std::string_view opener : kUnfinishedStarts) {
    if (begins(opener, text)) return true;
  }
  if (begins(kInvoke, text)) return true;
  for (const auto& tool : tools) {
    const std::string_view name = tool.function.name;
    if (text.size() <= name.size() && name.starts_with(text)) return true;  // "T(" still to come
    if (text.front() == '<' && text.size() <= name.size() + 1 && name.starts_with(text.substr(1))) return true;
  }
  bool whole = false;
  const std::string folded = folded_start(text, whole);
  if (!whole || folded.empty()) return false;
  return std::any_of(kLooseToolStarts.begin(), kLooseToolStarts.end(),
                     [&](std::string_view start) { return begins(start, folded); });
}

// The text ends right after a "{" that may still open a protocol object: only white space
// follows it, or a quote and the beginning of a protocol key.
bool ends_in_object_start(std::string_view text) {
  const std::size_t brace = text.rfind('{');
  if (brace == std::string_view::npos) return false;
  const std::string_view after = text::trim_start(text.substr(brace + 1));
  if (after.empty()) return true;
  if (!after.starts_with('"')) return false;
  const std::string_view key = after.substr(1);
  return std::any_of(kProtocolKeyNames.begin(), kProtocolKeyNames.end(),
                     [&](std::string_view name) { return name.starts_with(key); });
}

// A fenced block that is still open and may become a call: its first line is still being written,
// it opens a shell block (one command line becomes a "bash" call once it closes), or its body
// begins a call in function notation.
bool open_fence_may_become_call(std::string_view text, std::span<const models::ChatToolDefinition> tools) {
  const bool shell_offered = find_offered_tool(tools, "bash") != nullptr;
  std::size_t offset = 0;
  while (true) {
    const std::size_t open = text.find(kFence, offset);
    if (open == std::string_view::npos) return false;
    const std::size_t line_end = text.find('\n', open + kFence.size());
    if (line_end == std::string_view::npos) return true;
    const std::size_t close = text.find(kFence, line_end + 1);
    if (close == std::string_view::npos) {
      if (shell_offered && is_shell_fence_language(text.substr(open + kFence.size(), line_end - open - kFence.size()))) {
        return true;
      }
      const std::string_view body = text::trim_start(text.substr(line_end + 1));
      return body.empty() || std::any_of(tools.begin(), tools.end(), [&](const models::ChatToolDefinition& tool) {
               const std::string_view name = tool.function.name;
               if (body.size() <= name.size()) return name.starts_with(body);
               return body.starts_with(name) && body[name.size()] == '(';
             });
    }
    offset = close + kFence.size();
  }
}

// Syntax that some text form reads wherever it stands in the text: a tagged marker or wrapper,
// an invoke element, a name element, or an element named after an offered tool.
bool holds_tool_syntax_anywhere(std::string_view text, std::span<const models::ChatToolDefinition> tools) {
  for (const std::string_view opener : {"<tool_call", "[tool_call", "<invoke", "<name>", "<tool_name>"}) {
    if (find_text(text, opener) != npos) return true;
  }
  return std::any_of(tools.begin(), tools.end(), [&](const models::ChatToolDefinition& tool) {
    return !tool.function.name.empty() && find_text(text, opening_tag(tool.function.name)) != npos;
  });
}

// The text ends with the beginning of such syntax: from its last "<" or "[" on, it is shorter
// than an opener and begins it.
bool ends_in_tool_syntax_opener(std::string_view text, std::span<const models::ChatToolDefinition> tools) {
  const std::size_t at = text.find_last_of("<[");
  if (at == std::string_view::npos) return false;
  const std::string_view tail = text.substr(at);
  for (const std::string_view opener : {"<tool_call", "[tool_call", "<invoke", "<name>", "<tool_name>"}) {
    if (begins(opener, tail)) return true;
  }
  return tail.front() == '<' && std::any_of(tools.begin(), tools.end(), [&](const models::ChatToolDefinition& tool) {
           return begins(opening_tag(tool.function.name), tail);
         });
}

// The whole text is the beginning of a command word, which alone already makes a "bash" call.
bool begins_shell_command(std::string_view text, std::span<const models::ChatToolDefinition> tools) {
  if (find_offered_tool(tools, "bash") == nullptr) return false;
  const auto words = shell_command_words();
  return std::any_of(words.begin(), words.end(), [&](std::string_view word) { return begins(word, text); });
}

bool is_echo_paragraph(std::string_view paragraph) {
  const std::string_view first_line = text::trim(paragraph.substr(0, paragraph.find('\n')));
  if (std::find(kPromptSectionHeadings.begin(), kPromptSectionHeadings.end(), first_line) != kPromptSectionHeadings.end()) {
    return true;
  }
  if (text::starts_with_any(first_line, kPromptCallHeadings)) return true;
  return std::any_of(kOpencodePromptFragments.begin(), kOpencodePromptFragments.end(),
                     [&](std::string_view fragment) { return find_text(paragraph, fragment) != npos; });
}

// Everything that holds a tool-enabled chat's content back, for the content itself or for what
// follows a leading completion notice.
bool withheld(std::string_view text, std::span<const models::ChatToolDefinition> tools, bool output_complete) {
  return looks_like_incomplete_markdown_fence_opener(text) || looks_like_incomplete_tool_protocol_output(text) ||
         looks_like_direct_tool_protocol_output(text, tools) || looks_like_embedded_tool_protocol_output(text, tools) ||
         (!output_complete && looks_like_tool_syntax_in_progress(text, tools));
}

}  // namespace

bool looks_like_incomplete_tool_protocol_output(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return false;
  bool whole = false;
  if (text::starts_with_any(folded_start(trimmed, whole), kLooseToolStarts) && !extract_tool_protocol_json_candidate(trimmed)) {
    return true;
  }
  return is_lone_call_marker(trimmed) || holds_open_protocol_object(trimmed) || text::starts_with_any(trimmed, kUnfinishedStarts);
}

bool looks_like_direct_tool_protocol_output(std::string_view text, std::span<const models::ChatToolDefinition> tools) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return false;
  return trimmed.starts_with(kInvoke) || starts_with_offered_tool_syntax(trimmed, tools, true);
}

bool looks_like_embedded_tool_protocol_output(std::string_view text, std::span<const models::ChatToolDefinition> tools) {
  const auto parts = split_first_paragraph(text);
  if (!parts) return false;
  const std::string_view rest = text::trim(parts->second);
  if (rest.empty()) return false;
  if (looks_like_incomplete_tool_protocol_output(rest)) return true;
  return rest.starts_with('<') && starts_with_offered_tool_syntax(rest, tools, false);
}

bool looks_like_incomplete_markdown_fence_opener(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  return trimmed.starts_with(kFence) && trimmed.find(kFence, kFence.size()) == std::string_view::npos;
}

std::optional<std::pair<std::string_view, std::string_view>> split_first_paragraph(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return std::nullopt;
  const std::size_t blank = trimmed.find("\n\n");
  if (blank == std::string_view::npos) return std::pair{trimmed, std::string_view()};
  return std::pair{trimmed.substr(0, blank), trimmed.substr(blank + 2)};
}

std::string_view strip_known_opencode_prompt_echo_prefix(std::string_view text) {
  std::string_view current = text::trim(text);
  while (true) {
    const auto parts = split_first_paragraph(current);
    if (!parts) return current;
    const std::string_view paragraph = text::trim(parts->first);
    if (paragraph.empty() || !is_echo_paragraph(paragraph)) return current;
    current = text::trim(parts->second);
  }
}

bool looks_like_tool_syntax_in_progress(std::string_view text, std::span<const models::ChatToolDefinition> tools) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return false;
  if (begins_tool_syntax(trimmed, tools)) return true;
  if (const auto parts = split_first_paragraph(trimmed)) {
    const std::string_view rest = text::trim(parts->second);
    if (!rest.empty() && begins_tool_syntax(rest, tools)) return true;
  }
  // One or two backticks at the end may be the start of a fence.
  return trimmed.ends_with('`') || ends_in_object_start(trimmed) || open_fence_may_become_call(trimmed, tools) ||
         begins_shell_command(trimmed, tools) || holds_tool_syntax_anywhere(trimmed, tools) ||
         ends_in_tool_syntax_opener(trimmed, tools);
}

bool streamed_tool_calls_are_settled(std::string_view text, std::span<const models::ChatToolDefinition> tools) {
  const std::string_view trimmed = text::trim(text);
  const auto candidate = extract_tool_protocol_json_candidate(trimmed);
  return candidate && candidate->data() + candidate->size() == trimmed.data() + trimmed.size() &&
         !withheld(trimmed, tools, false);
}

bool withholds_streamed_tool_content(std::string_view content, std::span<const models::ChatToolDefinition> tools,
                                     bool output_complete) {
  const std::string_view trimmed = text::trim(content);
  if (trimmed.empty()) return false;
  if (trimmed == kCompletionNotice) return true;
  if (withheld(trimmed, tools, output_complete)) return true;
  if (!trimmed.starts_with(kCompletionNotice)) return false;
  const std::string_view rest = text::trim(trimmed.substr(kCompletionNotice.size()));
  return !rest.empty() && withheld(rest, tools, output_complete);
}

}  // namespace zarn::tool_protocol
