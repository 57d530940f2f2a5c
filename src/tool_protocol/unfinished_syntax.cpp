#include "src/tool_protocol/unfinished_syntax.hpp"

#include <algorithm>
#include <string>

#include "core/json/utf8.hpp"
#include "core/text/text.hpp"
#include "src/tool_protocol/json_object_spans.hpp"
#include "src/tool_protocol/protocol_json.hpp"

namespace zarn::tool_protocol {
namespace {

constexpr std::string_view kFenceMarker = "```";
constexpr std::string_view kLoneMarkers[][2] = {{"<tool_call:", ">"}, {"[tool_call:", "]"}};
constexpr std::string_view kUnfinishedStarts[] = {"<tool_call", "[tool_call", "<tool_name>", "<name>"};
constexpr std::string_view kProtocolKeys[] = {"\"tool_calls\"", "\"tool_call\"", "\"content\"",
                                              "\"function\"",   "\"name\"",      "\"arguments\""};
constexpr std::string_view kEchoHeadings[] = {"[user]",          "[system]",          "[developer]",
                                              "[tool_protocol]", "[response_style]", "[tool_result_for]"};
constexpr std::string_view kEchoHeadingPrefixes[] = {"[tool_call:", "[tool_calls:"};
constexpr std::string_view kOpencodePromptFragments[] = {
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

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The first 32 characters without ASCII white space, ASCII letters lower-cased.
std::string folded_start(std::string_view text) {
  std::string folded;
  for (int characters = 0; characters < 32 && !text.empty(); ++characters) {
    const std::size_t length = zarn::json::utf8::decode(text).length;
    for (const char c : text.substr(0, length)) {
      if (!is_ascii_space(c)) folded.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    text.remove_prefix(length);
  }
  return folded;
}

bool looks_like_lone_tool_call_marker(std::string_view text) {
  for (const auto& [opener, closer] : kLoneMarkers) {
    if (!text.starts_with(opener) || !text.ends_with(closer) || text.size() <= opener.size()) continue;
    if (text.find_first_of("({") != std::string_view::npos) return false;
    const std::string_view inside = text.substr(opener.size(), text.size() - opener.size() - 1);
    return inside.find_first_of("\n<[") == std::string_view::npos;
  }
  return false;
}

// Where the last tool-protocol key starts; npos when there is none. Keys begin with a double
// quote, so only those are looked at: one pass over the text.
std::size_t last_protocol_key(std::string_view text) {
  std::size_t last = std::string_view::npos;
  for (std::size_t quote = text.find('"'); quote != std::string_view::npos; quote = text.find('"', quote + 1)) {
    const std::string_view rest = text.substr(quote);
    if (std::ranges::any_of(kProtocolKeys, [rest](std::string_view key) { return rest.starts_with(key); })) last = quote;
  }
  return last;
}

// A "{" that starts an object which never closes, with a tool-protocol key after it.
bool has_unclosed_protocol_object(std::string_view text) {
  const std::size_t last_key = last_protocol_key(text);
  if (last_key == std::string_view::npos) return false;
  const std::vector<JsonObjectSpan> spans = find_json_object_spans(text);
  auto complete = spans.begin();
  for (std::size_t brace = text.find('{'); brace != std::string_view::npos && brace < last_key;
       brace = text.find('{', brace + 1)) {
    if (!can_start_json_object(text, brace)) continue;
    while (complete != spans.end() && complete->begin < brace) ++complete;
    if (complete != spans.end() && complete->begin == brace) continue;
    return true;
  }
  return false;
}

bool starts_with_offered_tag(std::string_view text, std::span<const models::ChatToolDefinition> tools) {
  return std::ranges::any_of(tools, [text](const models::ChatToolDefinition& tool) {
    const std::string& name = tool.function.name;
    return text.size() > name.size() + 1 && text[0] == '<' && text.substr(1, name.size()) == name &&
           text[name.size() + 1] == '>';
  });
}

bool is_echo_paragraph(std::string_view paragraph) {
  const std::string_view line = text::trim(paragraph.substr(0, paragraph.find('\n')));
  if (std::ranges::find(kEchoHeadings, line) != std::end(kEchoHeadings)) return true;
  if (std::ranges::any_of(kEchoHeadingPrefixes, [line](std::string_view prefix) { return line.starts_with(prefix); })) {
    return true;
  }
  return std::ranges::any_of(kOpencodePromptFragments, [paragraph](std::string_view fragment) {
    return paragraph.find(fragment) != std::string_view::npos;
  });
}

}  // namespace

bool looks_like_incomplete_tool_protocol_output(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return false;
  if (!extract_tool_protocol_json_candidate(trimmed)) {
    const std::string start = folded_start(trimmed);
    if (start.starts_with("[tool") || start.starts_with("<tool")) return true;
  }
  if (looks_like_lone_tool_call_marker(trimmed)) return true;
  if (has_unclosed_protocol_object(trimmed)) return true;
  return std::ranges::any_of(kUnfinishedStarts, [trimmed](std::string_view start) { return trimmed.starts_with(start); });
}

bool looks_like_direct_tool_protocol_output(std::string_view text, std::span<const models::ChatToolDefinition> tools) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return false;
  if (trimmed.starts_with("<invoke")) return true;
  return starts_with_offered_tag(trimmed, tools) ||
         std::ranges::any_of(tools, [trimmed](const models::ChatToolDefinition& tool) {
           const std::string& name = tool.function.name;
           return trimmed.size() > name.size() && trimmed.starts_with(name) && trimmed[name.size()] == '(';
         });
}

bool looks_like_embedded_tool_protocol_output(std::string_view text, std::span<const models::ChatToolDefinition> tools) {
  const auto split = split_first_paragraph(text);
  if (!split) return false;
  const std::string_view rest = text::trim(split->second);
  if (rest.empty()) return false;
  if (looks_like_incomplete_tool_protocol_output(rest)) return true;
  return rest.starts_with('<') && starts_with_offered_tag(rest, tools);
}

bool looks_like_incomplete_markdown_fence_opener(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  return trimmed.starts_with(kFenceMarker) && trimmed.find(kFenceMarker, kFenceMarker.size()) == std::string_view::npos;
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
  for (;;) {
    const auto split = split_first_paragraph(current);
    if (!split) return current;
    const std::string_view paragraph = text::trim(split->first);
    if (paragraph.empty() || !is_echo_paragraph(paragraph)) return current;
    current = text::trim(split->second);
  }
}

}  // namespace zarn::tool_protocol
