/*
 * Turns a model's raw text into a final answer, a list of tool calls, or a failure that carries
 * the raw text. A parse cleans the text, then tries the textual call forms, an embedded protocol
 * object and the text as JSON, until one of them settles the outcome. Calls from either route are
 * normalized and checked for forbidden writes and repeats before they go out. The request's
 * message history matters too: it can turn a repeated call or an empty output into a completion
 * notice, or refuse an answer that follows an unverified file change.
 */
#include "src/tool_protocol/chat_output.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/text/hidden_reasoning.hpp"
#include "core/text/text.hpp"
#include "src/tool_protocol/json_text.hpp"
#include "src/tool_protocol/loop_guards.hpp"
#include "src/tool_protocol/offered_tools.hpp"
#include "src/tool_protocol/protocol_json.hpp"
#include "src/tool_protocol/request_fit.hpp"
#include "src/tool_protocol/text_forms.hpp"
#include "src/tool_protocol/text_search.hpp"
#include "src/tool_protocol/tool_call_values.hpp"
#include "src/tool_protocol/unfinished_syntax.hpp"

namespace zarn::tool_protocol {
namespace {

using JsonValue = nlohmann::json;
using models::NodeJobFailureClass;
using Calls = std::vector<models::ChatToolCall>;

constexpr std::string_view kEmptyOutput = "chat execution returned empty output";
constexpr std::string_view kMalformedSyntax = "tool-enabled chat output contained malformed or incomplete tool syntax";
constexpr std::string_view kPlaceholderText =
    "tool-enabled chat output contained placeholder text instead of a real tool call or final answer";
constexpr std::string_view kUnverifiedMutation =
    "tool-enabled chat output completed without verifying the last file mutation";
constexpr std::string_view kReadOnlyStop =
    "tool-enabled chat output stopped after read-only inspection without making the required change";
constexpr std::string_view kNotAnObject = "tool-enabled chat output must be a JSON object";
constexpr std::string_view kContentType = "tool-enabled chat content must be a string or null";
constexpr std::string_view kToolCallsType = "tool-enabled chat output must provide tool_calls as an array or null";
constexpr std::string_view kRequiredCall = "tool_choice=required but the model did not emit a tool call";
constexpr std::string_view kRepeatedCall = "the model repeated an identical tool call without advancing the conversation";
constexpr std::string_view kEmptyFinal = "tool-enabled chat output must include content or tool_calls";

// Markers that make content look like tool syntax even when no finer rule recognises it. A
// "<tool_call>" element after prose may hold one of several calls, which only the text forms
// read whole: the JSON search alone would find the last call only.
constexpr std::array<std::string_view, 5> kToolMarkers{"<tool_call:", "<tool_calls", "<tool_call>", "[tool_call:",
                                                       "[tool_calls"};

constexpr std::array<std::string_view, 11> kPlaceholderToolNames{
    "edit", "read", "bash", "glob", "grep", "write", "search", "read_file", "write_file", "list_files", "apply_patch"};
constexpr std::size_t kPlaceholderMaxBytes = 32;

// Null both when the request sets no choice and when it names a function, since get_if gives null
// for the alternative that is not held.
const models::ChatToolChoiceMode* tool_choice_mode(const models::ChatExecutionRequest& request) {
  return request.tool_choice ? std::get_if<models::ChatToolChoiceMode>(&request.tool_choice->value) : nullptr;
}

const models::ChatNamedToolChoice* named_tool_choice(const models::ChatExecutionRequest& request) {
  return request.tool_choice ? std::get_if<models::ChatNamedToolChoice>(&request.tool_choice->value) : nullptr;
}

// Naming a function demands a call just as the required mode does.
bool tool_call_is_required(const models::ChatExecutionRequest& request) {
  const auto* mode = tool_choice_mode(request);
  return named_tool_choice(request) != nullptr || (mode != nullptr && *mode == models::ChatToolChoiceMode::Required);
}

models::ChatExecutionResult final_answer(std::string content) { return {std::move(content), std::nullopt}; }

models::ChatExecutionResult tool_calls(std::optional<std::string> content, Calls calls) {
  return {std::move(content), std::move(calls)};
}

// Covers blanks, quotes, brackets, underscores and other printable ASCII signs. Control characters
// and the bytes of multi-byte UTF-8 characters are not covered and stop the stripping.
bool is_placeholder_trim_byte(unsigned char c) {
  return c >= 0x20 && c <= 0x7e && !text::is_ascii_alnum(static_cast<char>(c));
}

// One parse of one output; holds what several steps share.
class OutputParse {
 public:
  // Stores a view and two references, so the raw text, the request and the services must outlive
  // the object. The callers below use it as a temporary within one call.
  OutputParse(std::string_view raw, const models::ChatExecutionRequest& request, const ParseServices& services)
      : raw_(raw), request_(request), services_(services) {}

  ChatOutputOutcome run();
  ChatOutputOutcome finalize(Calls calls);

 private:
  // Attaches the output as the model wrote it, not the cleaned text, so that a failure shows what
  // was really received.
  ChatOutputOutcome fail(NodeJobFailureClass failure_class, std::string_view message) const {
    return tool_protocol_failure(failure_class, message, raw_);
  }
  ChatOutputOutcome mismatch(std::string_view message) const { return fail(NodeJobFailureClass::ProtocolMismatch, message); }
  static ChatOutputOutcome completion_notice() { return final_answer(std::string(kCompletionNotice)); }

  ChatOutputOutcome plain_answer(std::string_view cleaned) const;
  // Calls from the text forms, finished; nothing when no form recognises a call.
  std::optional<ChatOutputOutcome> synthesize_from_text(std::string_view text);
  ChatOutputOutcome from_unreadable_json(std::optional<std::string_view> content, const ProtocolError& error,
                                         bool synthesis_found_nothing);
  ChatOutputOutcome from_object(const JsonValue& object);
  // Nothing when the calls may go out; the completion notice or a failure otherwise.
  std::optional<ChatOutputOutcome> repeated_call_verdict(const Calls& calls);

  // Signs of call syntax in the text. The steps that read calls run before this is held against
  // the output, because text that still shows such signs afterwards must not go out as an answer.
  bool unfinished(std::string_view content) const {
    return looks_like_incomplete_tool_protocol_output(content) ||
           looks_like_direct_tool_protocol_output(content, request_.tools) ||
           looks_like_embedded_tool_protocol_output(content, request_.tools);
  }
  // Wider than unfinished(), as a marker alone is enough. It only decides whether the text forms
  // are tried ahead of the JSON search; a marker by itself does not fail the output.
  bool looks_like_protocol(std::string_view content) const {
    if (unfinished(content)) return true;
    for (const std::string_view marker : kToolMarkers) {
      if (find_text(content, marker) != npos) return true;
    }
    return false;
  }
  // Worked out at first use and kept, since the messages do not change during a parse and an
  // output settled earlier has no need of it.
  const MutationVerificationState& verification() {
    if (!verification_) verification_ = verification_state_after_last_mutation(request_.messages);
    return *verification_;
  }
  // Not the opposite of verified_mutation(): both are false when the messages hold no file
  // mutation.
  bool unverified_mutation() { return verification().mutated && !verification().verified; }
  bool verified_mutation() { return verification().mutated && verification().verified; }

  std::string_view raw_;
  const models::ChatExecutionRequest& request_;
  const ParseServices& services_;
  std::optional<MutationVerificationState> verification_;
};

ChatOutputOutcome OutputParse::plain_answer(std::string_view cleaned) const {
  const std::string_view answer = text::trim(cleaned);
  if (answer.empty()) return fail(NodeJobFailureClass::ParseError, kEmptyOutput);
  return final_answer(std::string(answer));
}

ChatOutputOutcome OutputParse::run() {
  // Stripping the controls also turns invalid UTF-8 into U+FFFD: everything after reads valid text.
  const std::string stripped = text::strip_terminal_control_sequences(raw_);
  // `cleaned` is a view that may lie in either of these two strings, so both have to live until
  // run() returns.
  std::string without_reasoning;
  const std::string_view cleaned = text::strip_hidden_reasoning_segments(stripped, without_reasoning);
  // With no tools on offer, or with their use ruled out, text that looks like a call is an
  // ordinary answer and is not searched for calls.
  if (request_.tools.empty() || tool_choice_is_none(request_)) return plain_answer(cleaned);

  const std::optional<std::string_view> content = normalize_tool_protocol_content(cleaned);
  // Set once the text forms have been tried on `content` without result, so that no later step
  // repeats the search.
  bool synthesis_found_nothing = false;
  if (content) {
    if (looks_like_protocol(*content)) {
      if (auto done = synthesize_from_text(*content)) return std::move(*done);
      // Asked only after the forms had their try: the same signs that sent the text to them mean
      // broken syntax once they have read nothing.
      if (unfinished(*content)) return mismatch(kMalformedSyntax);
      synthesis_found_nothing = true;
    }
    // A candidate reads as a protocol object, and the JSON-like clean-up leaves such a text as it
    // is: its object is what the reading below would produce.
    if (const auto candidate = extract_tool_protocol_json_candidate_object(*content)) return from_object(candidate->object);
    // Text without signs of call syntax reaches the forms only here, after the search for a
    // protocol object came up empty.
    if (!synthesis_found_nothing) {
      if (auto done = synthesize_from_text(*content)) return std::move(*done);
      if (unfinished(*content)) return mismatch(kMalformedSyntax);
      synthesis_found_nothing = true;
    }
  }
  // The last attempt reads the cleaned text as a whole, also when normalizing left no content.
  // Plain prose fails here and is judged by from_unreadable_json.
  const auto value = read_json(normalize_json_like_output(cleaned));
  if (!value.ok()) return from_unreadable_json(content, value.error(), synthesis_found_nothing);
  // Valid JSON of another kind, such as an array, is refused and not passed on as an answer.
  if (!value.value().is_object()) return mismatch(kNotAnObject);
  return from_object(value.value());
}

// There are three results: a failure when the synthesis reports an error, the finished outcome
// when it found calls, and nothing when the caller should go on with its next step.
std::optional<ChatOutputOutcome> OutputParse::synthesize_from_text(std::string_view text) {
  auto calls = synthesize_tool_calls_from_text(text, request_, services_);
  if (!calls.ok()) return mismatch(calls.error().message());
  if (!calls.value().empty()) return finalize(std::move(calls).value());
  // The write synthesis is the ninth text form: when the forms found nothing, neither does it.
  return std::nullopt;
}

ChatOutputOutcome OutputParse::from_unreadable_json(std::optional<std::string_view> content, const ProtocolError& error,
                                                    bool synthesis_found_nothing) {
  if (content) {
    if (!synthesis_found_nothing) {
      if (auto done = synthesize_from_text(*content)) return std::move(*done);
    }
    if (unfinished(*content)) return mismatch(kMalformedSyntax);
    if (looks_like_placeholder_tool_action(*content, request_.tools)) return mismatch(kPlaceholderText);
    // When a call is required, prose is no answer. Control then falls through to the checks on the
    // message history, which end in a completion notice or a failure.
    if (!tool_call_is_required(request_)) {
      if (unverified_mutation()) return mismatch(kUnverifiedMutation);
      if (placeholder_final_answer_requires_more_work(*content, request_)) return mismatch(kReadOnlyStop);
      return final_answer(std::string(*content));
    }
  }
  // The unverified change is tested first; otherwise the notice below could report the work as
  // complete while the last file change is still unchecked.
  if (has_successful_tool_result(request_.messages) && unverified_mutation()) return mismatch(kUnverifiedMutation);
  if (has_completion_eligible_successful_tool_result(request_.messages)) return completion_notice();
  return fail(NodeJobFailureClass::ParseError, fmt::format("tool-enabled chat output must be valid JSON: {}", error.message()));
}

// Reads the content and the calls, then judges them against the history and the tool choice. The
// first rule that applies settles the outcome, so the order of the checks is part of the
// behaviour. A null member counts as a missing one.
ChatOutputOutcome OutputParse::from_object(const JsonValue& object) {
  std::optional<std::string> content;
  if (const auto member = object.find("content"); member != object.end() && !member->is_null()) {
    if (!member->is_string()) return mismatch(kContentType);
    const std::string cleaned = text::strip_terminal_control_sequences(member->get_ref<const std::string&>());
    // Content that normalizes to nothing stays unset and is treated below like a missing member.
    if (const auto normalized = normalize_tool_protocol_content(cleaned)) content = std::string(*normalized);
  }

  Calls calls;
  if (const auto member = object.find("tool_calls"); member != object.end() && !member->is_null()) {
    if (!member->is_array() && !member->is_object()) return mismatch(kToolCallsType);
    // One entry that cannot be read or names a tool not on offer fails the whole output, so the
    // calls read before it never go out as a partial set.
    const auto read_entry = [&](const JsonValue& entry) -> std::optional<ChatOutputOutcome> {
      auto parsed = parse_tool_call_value_with_allowed_tools(entry, request_.tools);
      if (!parsed.ok()) return mismatch(parsed.error().message());
      if (find_offered_tool(request_.tools, parsed.value().name) == nullptr) {
        return mismatch(fmt::format("tool call '{}' was not advertised by the control plane", parsed.value().name));
      }
      // The id comes from the id source and not from the entry.
      calls.push_back(
          make_tool_call(services_.ids.next(), std::move(parsed.value().name), std::move(parsed.value().arguments)));
      return std::nullopt;
    };
    // A bare object in place of an array is read as a single call.
    if (member->is_object()) {
      if (auto failed = read_entry(*member)) return std::move(*failed);
    } else {
      for (const auto& entry : *member) {
        if (auto failed = read_entry(entry)) return std::move(*failed);
      }
    }
  }
  // The object itself is tried as a call only when `tool_calls` yielded none, so listed calls take
  // precedence.
  if (calls.empty()) {
    auto call = synthesize_tool_call_from_object(object, request_.tools, services_.ids);
    if (!call.ok()) return mismatch(call.error().message());
    if (call.value()) calls.push_back(std::move(*call.value()));
  }
  // Normalizing comes before the checks, so that they judge the calls in the form in which they
  // would go out.
  calls = normalize_tool_calls_for_request(request_, std::move(calls), services_.path_exists);
  if (const auto violation = rust_source_write_violation(calls)) return mismatch(*violation);

  // Other text in the object is looked for only when there is no usable `content` member.
  if (!content) {
    content = extract_textual_content_from_object(object);
    if (!content && calls.empty() && has_successful_tool_result(request_.messages) && unverified_mutation()) {
      return mismatch(kUnverifiedMutation);
    }
  }
  if (content) {
    // Applies with or without calls: readable calls do not excuse broken call syntax in the text
    // beside them.
    if (unfinished(*content)) return mismatch(kMalformedSyntax);
    // These two checks judge a would-be final answer. Text that merely accompanies calls may be
    // short or provisional.
    if (calls.empty()) {
      if (looks_like_placeholder_tool_action(*content, request_.tools)) return mismatch(kPlaceholderText);
      if (placeholder_final_answer_requires_more_work(*content, request_)) return mismatch(kReadOnlyStop);
    }
  }
  // There are two ways to be finished: the model added nothing after an eligible successful tool
  // result, or the history shows a successful verification that makes the new calls needless. This
  // stands before the tool choice checks, so a finished conversation is not refused for lacking a
  // call.
  if ((calls.empty() && !content && has_completion_eligible_successful_tool_result(request_.messages)) ||
      should_finish_after_successful_verification(request_.messages, calls)) {
    return completion_notice();
  }
  if (const auto* mode = tool_choice_mode(request_); mode != nullptr && *mode == models::ChatToolChoiceMode::Required &&
                                                     calls.empty()) {
    return mismatch(kRequiredCall);
  }
  // No call fails this as surely as two do.
  if (const auto* named = named_tool_choice(request_); named != nullptr && calls.size() != 1) {
    return mismatch(fmt::format("the model must emit exactly one tool call when '{}' is requested", named->function.name));
  }
  // Runs after the completion check above, so a conversation that is already finished is not
  // reported as a loop.
  if (auto verdict = repeated_call_verdict(calls)) return std::move(*verdict);

  if (!calls.empty()) return tool_calls(std::move(content), std::move(calls));
  if (!content) return fail(NodeJobFailureClass::ToolProtocolEmptyFinal, kEmptyFinal);
  // The content string of an object may itself hold a call in text form. This is reached only when
  // the object gave no calls, so the two sources are never combined.
  if (auto done = synthesize_from_text(*content)) return std::move(*done);
  if (unverified_mutation()) return mismatch(kUnverifiedMutation);
  return final_answer(std::move(*content));
}

// Judges a repeat by what the earlier call achieved. A repeated failure is a loop, while a repeat
// after a verified mutation, or of a bash call that was the latest and succeeded, means the work
// is done. The order matters: a repeated mutating call is a loop only if the verified case has not
// already ended the job.
std::optional<ChatOutputOutcome> OutputParse::repeated_call_verdict(const Calls& calls) {
  const auto repeated = repeated_recent_tool_call_result(request_.messages, calls);
  if (!repeated) return std::nullopt;
  // Relies on a repeat being reported only for a list that is not empty.
  const std::string_view name = calls.front().function.name;
  const auto loop = [&] { return fail(NodeJobFailureClass::RepeatedToolCallLoop, kRepeatedCall); };
  if (!repeated->last_succeeded) return loop();
  if (verified_mutation()) return completion_notice();
  if (repeated->is_latest && name == "bash") return completion_notice();
  if (tool_call_mutates_workspace(name)) return loop();
  // With a count of 1, a tool that allows it may be called again; with a count of 2 the same call
  // is a loop.
  if (repeated->count == 1 && repeated_tool_call_can_retry_after_success(name)) return std::nullopt;
  return loop();
}

// The last steps for calls read from text. The result carries no content, so any prose around the
// calls is dropped.
ChatOutputOutcome OutputParse::finalize(Calls calls) {
  calls = normalize_tool_calls_for_request(request_, std::move(calls), services_.path_exists);
  if (const auto violation = rust_source_write_violation(calls)) return mismatch(*violation);
  if (should_finish_after_successful_verification(request_.messages, calls)) return completion_notice();
  if (auto verdict = repeated_call_verdict(calls)) return std::move(*verdict);
  return tool_calls(std::nullopt, std::move(calls));
}

}  // namespace

ChatOutputOutcome parse_chat_execution_output(std::string_view raw, const models::ChatExecutionRequest& request,
                                              const ParseServices& services) {
  return OutputParse(raw, request, services).run();
}

// Gives calls that a caller has already built the same last steps as calls found in a parse. `raw`
// is not read for calls here; it only goes into a failure.
ChatOutputOutcome finalize_synthesized_tool_calls(const models::ChatExecutionRequest& request, std::string_view raw,
                                                  std::vector<models::ChatToolCall> calls,
                                                  const ParseServices& services) {
  return OutputParse(raw, request, services).finalize(std::move(calls));
}

models::JobExecutionFailure tool_protocol_failure(models::NodeJobFailureClass failure_class, std::string_view message,
                                                  std::string_view raw) {
  return models::JobExecutionFailure(failure_class, std::string(message)).with_raw_output(raw);
}

// Recognises a short text that is nothing but a tool name dressed in punctuation, such as "[read]"
// or "**bash**".
bool looks_like_placeholder_tool_action(std::string_view text, std::span<const models::ChatToolDefinition> tools) {
  std::string_view word = text::trim(text);
  // The limit is applied before the punctuation is stripped, so a long row of signs around a name
  // also rules the text out.
  if (word.empty() || word.size() > kPlaceholderMaxBytes) return false;
  // Goes round until nothing changes, because stripping signs can lay bare white space that the
  // byte test does not cover. With "[", a newline, "read", a newline and "]", the first round
  // removes the brackets, the second the newlines, and the third finds nothing to do.
  while (true) {
    const std::string_view before = word;
    word = text::trim(word);
    while (!word.empty() && is_placeholder_trim_byte(static_cast<unsigned char>(word.front()))) word.remove_prefix(1);
    while (!word.empty() && is_placeholder_trim_byte(static_cast<unsigned char>(word.back()))) word.remove_suffix(1);
    if (word == before) break;
  }
  // Punctuation alone, such as "...", names no tool and is not a placeholder.
  if (word.empty()) return false;
  const std::string lowered = text::ascii_lowercase(word);
  if (find_offered_tool_ignoring_case(tools, lowered) != nullptr) return true;
  // The fixed names count even when the request offers no tool of that name.
  return std::find(kPlaceholderToolNames.begin(), kPlaceholderToolNames.end(), lowered) != kPlaceholderToolNames.end();
}

}  // namespace zarn::tool_protocol
