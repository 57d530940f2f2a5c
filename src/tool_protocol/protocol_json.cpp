#include "src/tool_protocol/protocol_json.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "core/text/text.hpp"
#include "src/tool_protocol/function_style.hpp"
#include "src/tool_protocol/json_object_spans.hpp"
#include "src/tool_protocol/json_text.hpp"

namespace zarn::tool_protocol {
namespace {

// What a model leaves behind when it opens or closes a fence and writes nothing else.
constexpr std::array<std::string_view, 7> kBareFenceRemnants{"`", "```", "````", "sh", "json", "bash", "shell"};

// The object text when it reads as a protocol-shaped object, parsed.
std::optional<nlohmann::json> protocol_object(std::string_view text) {
  auto read = read_json(text);
  if (!read.ok() || !looks_like_tool_protocol_json_object(read.value())) return std::nullopt;
  return std::move(read).value();
}

// The last protocol-shaped object of the text that no earlier protocol-shaped object holds. An
// object nested in the answer (an argument value that happens to carry "message", one of the
// calls of its list) is part of that answer, not an answer of its own; an object nested in a
// wrapper that is not protocol-shaped still counts. Each object read is either outside every
// answer found so far or inside one that failed to read, so the reads cost at most the nesting
// depth the reader allows times the text's length.
std::optional<std::pair<std::string_view, nlohmann::json>> last_embedded_protocol_object(std::string_view text) {
  std::optional<std::pair<std::string_view, nlohmann::json>> last;
  std::size_t answer_end = 0;
  for (const JsonObjectSpan& span : find_json_object_spans(text)) {
    if (span.begin < answer_end || !span.keys.looks_like_tool_protocol()) continue;
    const std::string_view object = text.substr(span.begin, span.end - span.begin);
    auto parsed = protocol_object(object);
    if (!parsed) continue;
    last.emplace(object, std::move(*parsed));
    answer_end = span.end;
  }
  return last;
}

}  // namespace

std::optional<std::string_view> normalize_tool_protocol_content(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return std::nullopt;
  for (const std::string_view remnant : kBareFenceRemnants) {
    if (trimmed == remnant) return std::nullopt;
  }
  return trimmed;
}

std::string normalize_json_like_output(std::string_view text) {
  std::string_view trimmed = text::trim(text);
  if (trimmed.size() >= kCodeFence.size() && trimmed.starts_with(kCodeFence)) {
    if (const std::size_t line_end = trimmed.find('\n'); line_end != std::string_view::npos) {
      trimmed.remove_prefix(line_end + 1);
    }
    if (trimmed.size() >= kCodeFence.size() && trimmed.ends_with(kCodeFence)) trimmed.remove_suffix(kCodeFence.size());
    trimmed = text::trim(trimmed);
  }
  if (reads_as_json(trimmed)) return std::string(trimmed);
  if (auto found = last_embedded_protocol_object(trimmed)) return compact_json(found->second);
  return std::string(trimmed);
}

std::optional<std::string_view> extract_tool_protocol_json_candidate(std::string_view text) {
  if (auto found = extract_tool_protocol_json_candidate_object(text)) return found->text;
  return std::nullopt;
}

std::optional<ToolProtocolCandidate> extract_tool_protocol_json_candidate_object(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return std::nullopt;
  if (auto whole = protocol_object(trimmed)) return ToolProtocolCandidate{trimmed, std::move(*whole)};
  if (const auto block = extract_last_fenced_code_block(trimmed)) {
    if (auto fenced = protocol_object(*block)) return ToolProtocolCandidate{*block, std::move(*fenced)};
  }
  if (auto found = last_embedded_protocol_object(trimmed)) {
    return ToolProtocolCandidate{found->first, std::move(found->second)};
  }
  return std::nullopt;
}

bool looks_like_tool_protocol_json_candidate(std::string_view text) {
  return protocol_object(text::trim(text)).has_value();
}

bool looks_like_tool_protocol_json_object(const nlohmann::json& object) {
  return object.is_object() && protocol_key_facts(object).looks_like_tool_protocol();
}

std::optional<std::string_view> extract_leading_json_object(std::string_view text) {
  const std::string_view rest = text::trim_start(text);
  if (!rest.starts_with('{')) return std::nullopt;
  const auto close = balanced_close(rest, 0, '{', '}');
  if (!close) return std::nullopt;
  const std::string_view object = rest.substr(0, *close + 1);
  const auto read = read_json(object);
  if (!read.ok() || !read.value().is_object()) return std::nullopt;
  return object;
}

}  // namespace zarn::tool_protocol
