#pragma once
// Tool calls announced with a tagged marker: "tool_call:" or "tool_calls:" right after "<" or
// "[", a header up to ">" or "]", then the call in function notation, as an element named after
// the tool, under a header that names the tool, or as argument elements closed by a matching
// closing marker. The first form tried on model text, and tried again inside generic wrappers.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/models/chat.hpp"
#include "src/tool_protocol/call_ids.hpp"
#include "src/tool_protocol/outcome.hpp"

namespace zarn::tool_protocol {

// A tagged call before it becomes a ChatToolCall: the marker's header is its id when present.
struct ToolCallCandidate {
  std::string name;
  std::optional<std::string> id;
  std::string arguments;
  bool operator==(const ToolCallCandidate&) const = default;
};

using CandidateOutcome = Outcome<std::optional<ToolCallCandidate>>;

// At most one call from the last tagged marker (or from inside the last "<tool_calls>" or
// "<tool_call>" wrapper). It keeps the marker's id, else draws one. A candidate naming a tool
// that is not offered, or a tool choice of "none", gives nothing.
Outcome<std::optional<models::ChatToolCall>> synthesize_tagged_tool_call_from_text(
    std::string_view text, const models::ChatExecutionRequest& request, const CallIdSource& ids);

// `name(` + JSON object + `)` after the marker.
CandidateOutcome extract_tagged_tool_call_candidate(std::string_view text);

// The element, wrapped element, header-named and function shapes after the marker.
CandidateOutcome extract_tagged_xml_tool_call_candidate(std::string_view text,
                                                        std::span<const models::ChatToolDefinition> tools);

// Argument elements closed by "</" + marker word + header + ">".
CandidateOutcome extract_wrapped_tagged_tool_call_candidate(std::string_view text,
                                                            std::span<const models::ChatToolDefinition> tools);

// The trimmed text cut after its first balanced JSON object when only white space and the
// characters ">", "]", "}" and ")" follow it; otherwise the trimmed text unchanged.
std::string_view trim_trailing_json_closer_noise(std::string_view text);

// The trimmed text after the last opening tag of `wrapper` up to the last closing tag of it that
// follows (or to the end); nothing when the opening tag does not occur.
std::optional<std::string_view> wrapper_inner_text(std::string_view text, std::string_view wrapper);

// Where the first "</tool_call" or "</tool_calls" begins, whichever comes first.
std::optional<std::size_t> find_tagged_wrapper_close_start(std::string_view text);

}  // namespace zarn::tool_protocol
