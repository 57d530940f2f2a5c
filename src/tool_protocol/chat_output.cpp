#include "src/tool_protocol/chat_output.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>

#include "core/text/hidden_reasoning.hpp"
#include "core/text/text.hpp"
#include "src/tool_protocol/call_ids.hpp"
#include "src/tool_protocol/json_text.hpp"
#include "src/tool_protocol/offered_tools.hpp"
#include "src/tool_protocol/protocol_json.hpp"
#include "src/tool_protocol/tool_call_values.hpp"
#include "src/tool_protocol/unfinished_syntax.hpp"

namespace zarn::tool_protocol {
namespace {

using models::ChatExecutionResult;
using models::NodeJobFailureClass;

constexpr std::string_view kMalformedSyntax = "tool-enabled chat output contained malformed or incomplete tool syntax";
constexpr std::string_view kPlaceholder =
    "tool-enabled chat output contained placeholder text instead of a real tool call or final answer";
constexpr std::string_view kCommonToolNames[] = {"edit",       "read",       "bash",       "glob",
                                                 "grep",       "write",      "search",     "read_file",
                                                 "write_file", "list_files", "apply_patch"};

// One parse: the raw text for the failures, the request, and the cleaned text.
class ChatOutputParse {
 public:
  ChatOutputParse(std::string_view raw, const models::ChatExecutionRequest& request) : raw_(raw), request_(request) {}

  ChatOutputOutcome run() {
    const std::string without_controls = text::strip_terminal_control_sequences(raw_);
    std::string storage;
    const std::string_view cleaned = text::strip_hidden_reasoning_segments(without_controls, storage);
    if (request_.tools.empty() || tool_choice_is_none(request_)) return plain_answer(cleaned);

    const std::optional<std::string_view> content = normalize_tool_protocol_content(text::trim(cleaned));
    if (!content) return read_answer(cleaned, std::nullopt);
    // Calls written as prose forms are not read here: text that looks like tool syntax without
    // being the tool-protocol object is malformed.
    if (looks_protocol_like(*content)) return fail(NodeJobFailureClass::ProtocolMismatch, kMalformedSyntax);
    if (const auto candidate = extract_tool_protocol_json_candidate(*content)) return read_answer(*candidate, content);
    return read_answer(cleaned, content);
  }

 private:
  ChatOutputOutcome plain_answer(std::string_view cleaned) const {
    const std::string_view answer = text::trim(cleaned);
    if (answer.empty()) return fail(NodeJobFailureClass::ParseError, "chat execution returned empty output");
    return ChatExecutionResult{.content = std::string(answer)};
  }

  bool looks_protocol_like(std::string_view text) const {
    return looks_like_incomplete_tool_protocol_output(text) || looks_like_direct_tool_protocol_output(text, request_.tools) ||
           looks_like_embedded_tool_protocol_output(text, request_.tools);
  }

  bool requires_tool_call() const {
    if (!request_.tool_choice) return false;
    const auto* mode = std::get_if<models::ChatToolChoiceMode>(&request_.tool_choice->value);
    return mode == nullptr || *mode == models::ChatToolChoiceMode::Required;
  }

  // The text read as one JSON value: the tool-protocol object, or prose to judge.
  ChatOutputOutcome read_answer(std::string_view text, std::optional<std::string_view> content) const {
    auto value = read_json(normalize_json_like_output(text));
    if (!value.ok()) {
      // The content was found free of tool syntax before the read.
      if (content && !requires_tool_call()) {
        if (looks_like_placeholder_tool_action(*content, request_.tools)) {
          return fail(NodeJobFailureClass::ProtocolMismatch, kPlaceholder);
        }
        return ChatExecutionResult{.content = std::string(*content)};
      }
      return fail(NodeJobFailureClass::ParseError,
                  fmt::format("tool-enabled chat output must be valid JSON: {}", value.error().message()));
    }
    if (!value.value().is_object()) {
      return fail(NodeJobFailureClass::ProtocolMismatch, "tool-enabled chat output must be a JSON object");
    }
    return read_protocol_object(value.value());
  }

  ChatOutputOutcome read_protocol_object(const nlohmann::json& object) const {
    std::optional<std::string> content;
    if (const auto member = object.find("content"); member != object.end() && !member->is_null()) {
      if (!member->is_string()) {
        return fail(NodeJobFailureClass::ProtocolMismatch, "tool-enabled chat content must be a string or null");
      }
      const std::string stripped = text::strip_terminal_control_sequences(member->get<std::string>());
      if (const auto normalized = normalize_tool_protocol_content(stripped)) content = std::string(*normalized);
    }

    std::vector<models::ChatToolCall> calls;
    if (const auto member = object.find("tool_calls"); member != object.end() && !member->is_null()) {
      if (!member->is_array() && !member->is_object()) {
        return fail(NodeJobFailureClass::ProtocolMismatch,
                    "tool-enabled chat output must provide tool_calls as an array or null");
      }
      const nlohmann::json values = member->is_array() ? *member : nlohmann::json::array({*member});
      for (const auto& value : values) {
        auto parsed = parse_tool_call_value_with_allowed_tools(value, request_.tools);
        if (!parsed.ok()) return fail(NodeJobFailureClass::ProtocolMismatch, parsed.error().message());
        if (find_offered_tool(request_.tools, parsed.value().name) == nullptr) {
          return fail(NodeJobFailureClass::ProtocolMismatch,
                      fmt::format("tool call '{}' was not advertised by the control plane", parsed.value().name));
        }
        calls.push_back(make_tool_call(random_call_ids().next(), std::move(parsed.value().name),
                                       std::move(parsed.value().arguments)));
      }
    }
    if (calls.empty()) {
      auto synthesized = synthesize_tool_call_from_object(object, request_.tools, random_call_ids());
      if (!synthesized.ok()) return fail(NodeJobFailureClass::ProtocolMismatch, synthesized.error().message());
      if (synthesized.value()) calls.push_back(std::move(*synthesized.value()));
    }

    if (!content) content = extract_textual_content_from_object(object);
    if (content) {
      if (looks_protocol_like(*content)) return fail(NodeJobFailureClass::ProtocolMismatch, kMalformedSyntax);
      if (calls.empty() && looks_like_placeholder_tool_action(*content, request_.tools)) {
        return fail(NodeJobFailureClass::ProtocolMismatch, kPlaceholder);
      }
    }
    if (const auto failure = tool_choice_failure(calls.size())) return *failure;
    if (!calls.empty()) return ChatExecutionResult{.content = std::move(content), .tool_calls = std::move(calls)};
    if (!content) {
      return fail(NodeJobFailureClass::ToolProtocolEmptyFinal, "tool-enabled chat output must include content or tool_calls");
    }
    return ChatExecutionResult{.content = std::move(content)};
  }

  std::optional<ChatOutputOutcome> tool_choice_failure(std::size_t call_count) const {
    if (!request_.tool_choice) return std::nullopt;
    if (const auto* mode = std::get_if<models::ChatToolChoiceMode>(&request_.tool_choice->value)) {
      if (*mode == models::ChatToolChoiceMode::Required && call_count == 0) {
        return fail(NodeJobFailureClass::ProtocolMismatch, "tool_choice=required but the model did not emit a tool call");
      }
      return std::nullopt;
    }
    const auto& named = std::get<models::ChatNamedToolChoice>(request_.tool_choice->value);
    if (call_count == 1) return std::nullopt;
    return fail(NodeJobFailureClass::ProtocolMismatch,
                fmt::format("the model must emit exactly one tool call when '{}' is requested", named.function.name));
  }

  models::JobExecutionFailure fail(NodeJobFailureClass failure_class, std::string_view message) const {
    return tool_protocol_failure(failure_class, message, raw_);
  }

  std::string_view raw_;
  const models::ChatExecutionRequest& request_;
};

}  // namespace

ChatOutputOutcome parse_chat_execution_output(std::string_view raw, const models::ChatExecutionRequest& request) {
  return ChatOutputParse(raw, request).run();
}

models::JobExecutionFailure tool_protocol_failure(NodeJobFailureClass failure_class, std::string_view message,
                                                  std::string_view raw) {
  return models::JobExecutionFailure(failure_class, std::string(message)).with_raw_output(raw);
}

bool looks_like_placeholder_tool_action(std::string_view text, std::span<const models::ChatToolDefinition> tools) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty() || trimmed.size() > 32) return false;
  const auto is_padding = [](std::uint32_t c) {
    return text::is_unicode_whitespace(c) ||
           (c >= 0x21 && c <= 0x7E && !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')));
  };
  std::string_view core = trimmed;
  while (!core.empty() && is_padding(static_cast<unsigned char>(core.front()))) core.remove_prefix(1);
  while (!core.empty() && is_padding(static_cast<unsigned char>(core.back()))) core.remove_suffix(1);
  if (core.empty()) return false;
  const std::string folded = text::ascii_lowercase(core);
  if (find_offered_tool_ignoring_case(tools, folded) != nullptr) return true;
  return std::ranges::find(kCommonToolNames, folded) != std::end(kCommonToolNames);
}

}  // namespace zarn::tool_protocol
