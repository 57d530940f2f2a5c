/*
 * Decides whether a rejected answer gets another attempt and writes the prompt for that attempt.
 * The rejection reason selects one of two modes: asking for a verification call, or asking for a
 * concrete change or a plain answer. The request's messages supply the file last changed, the file
 * last read and the command worth rerunning, while its offered tools decide which tool names a
 * hint may use. Those hints, the fixed rules and an excerpt of the rejected output are then joined
 * in a fixed order between the old prompt and a new assistant cue.
 */
#include "src/tool_protocol/repair_prompt.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/json/utf8.hpp"
#include "core/text/text.hpp"
#include "src/prompt/assistant_cue.hpp"
#include "src/tool_protocol/json_text.hpp"
#include "src/tool_protocol/loop_guards.hpp"
#include "src/tool_protocol/offered_tools.hpp"

namespace zarn::tool_protocol {
namespace {

// The reason that asks for a verification call before anything else.
constexpr std::string_view kUnverifiedReason =
    "tool-enabled chat output completed without verifying the last file mutation";

// The last rule ends with a line break because the renderer goes on with further "- " items in the
// same list.
constexpr std::string_view kRules =
    "Respond again from scratch now.\n"
    "Rules:\n"
    "- Do not emit XML, pseudo-XML tags, a <tool_calls> wrapper tag, or a tool_protocol wrapper object.\n"
    "- Do not emit marker-only text like <tool_call:id> or [tool_call:id].\n"
    "- Do not emit partial wrappers such as a bare <tool_calls> opener or a partial JSON object.\n"
    "- If you use a tool, output exactly one valid JSON object with content set to null and one tool_calls entry.\n"
    "- If you do not need a tool, output exactly one valid JSON object with tool_calls set to null.\n"
    "- Do not output markdown fences, reasoning, or scratch work.\n";

constexpr std::string_view kMustCall = "You must emit a valid tool call in this retry.";
constexpr std::string_view kMayCall =
    "Emit a valid tool call if it can advance the task; otherwise emit a short plain-language final answer.";

constexpr std::string_view kPlainHint = "If you use a tool, make it concrete and complete in a single valid tool block.";
// {0} is the hint for changing tools and {1} the one for discovery tools. The text speaks of
// earlier tool results, so it is used only when the conversation has a successful one.
constexpr std::string_view kPartialOpenerHint =
    "You already have tool results from this conversation. Do not stop at another partial opener. If the task still "
    "requires code or file changes, emit exactly one concrete {0} tool call now instead of another {1}.";
constexpr std::string_view kVerifyWithoutTargetHint =
    "Do not emit another final answer yet. Emit exactly one verification tool call now.";
// {0} is the changed file, {1} the kind of change and {2} the rerun suggestion. No space stands
// before {2} because the suggestion brings its own, so an empty one leaves no trailing blank.
constexpr std::string_view kVerifyByShellHint =
    "You already mutated `{0}` after the last successful verification. Do not emit another {1} or a final answer yet. "
    "Emit exactly one `bash` tool call now to verify the latest contents of `{0}`.{2}";
constexpr std::string_view kVerifyByReadHint =
    "You already mutated `{0}` after the last successful verification. Do not emit another {1} or a final answer yet. "
    "Emit exactly one `read` tool call for `{0}` now to verify the latest contents.";
constexpr std::string_view kVerifyByReadFileHint =
    "You already mutated `{0}` after the last successful verification. Do not emit another {1} or a final answer yet. "
    "Emit exactly one `read_file` tool call for `{0}` now to verify the latest contents.";
constexpr std::string_view kVerifyByAnyToolHint =
    "You already mutated `{0}` after the last successful verification. Do not emit another {1} or a final answer yet. "
    "Emit exactly one verification tool call now for the latest contents of `{0}`.";
// {1} is a whole-file write tool, since the hint asks for the complete contents to be replaced and
// not for another edit.
constexpr std::string_view kFailedVerificationHint =
    "Verification already failed after a mutation to `{0}`. Do not emit another incremental edit for `{0}` now. Emit "
    "exactly one full `{1}` tool call that replaces the complete contents of `{0}`, then stop.";
constexpr std::string_view kInspectedFileHint =
    "You already inspected `{0}`. If the task still requires code changes, emit exactly one concrete {1} tool call for "
    "`{0}` now. Do not emit another {2} for it.";

// Counted in decoded characters, not bytes: 1200 two-byte characters make an excerpt of 2400
// bytes.
constexpr std::size_t kExcerptCharacters = 1200;

// Cleans and trims the output before measuring it, so control sequences and outer white space do
// not use up the excerpt's length.
std::string rejected_excerpt(std::string_view rejected) {
  const std::string cleaned = text::strip_terminal_control_sequences(rejected);
  const std::string_view trimmed = text::trim(cleaned);
  if (trimmed.empty()) return "(empty output)";
  std::size_t at = 0;
  for (std::size_t count = 0; count < kExcerptCharacters && at < trimmed.size(); ++count) {
    // Advancing by the decoded length keeps the cut between characters, so the excerpt does not
    // end inside a multi-byte sequence.
    at += zarn::json::utf8::decode(trimmed.substr(at)).length;
  }
  // A text of exactly 1200 characters ends the loop with `at` at its size and is returned whole;
  // with one more character it is cut and gets the marker.
  if (at >= trimmed.size()) return std::string(trimmed);
  return fmt::format("{}\n...[truncated]", trimmed.substr(0, at));
}

// Without a tool choice no call is required. A choice that holds something other than a mode makes
// get_if return null and counts as required, as does the Required mode itself.
bool tool_call_is_required(const models::ChatExecutionRequest& request) {
  if (!request.tool_choice) return false;
  const auto* mode = std::get_if<models::ChatToolChoiceMode>(&request.tool_choice->value);
  return mode == nullptr || *mode == models::ChatToolChoiceMode::Required;
}

// A result after the latest change of `target` (the change's own included) that failed.
bool verification_failed_after_change(Messages messages, const std::string& target) {
  bool after_change = false;
  for (const auto& message : messages) {
    if (message.role == models::ChatRole::Assistant && message.tool_calls) {
      for (const auto& call : *message.tool_calls) {
        // The flag is set at the call, before its result is reached in message order, so a failure
        // of the change itself counts too. Failed results that precede a matching call are passed
        // over.
        if (tool_call_mutates_workspace(call.function.name) && tool_call_path(call) == target) after_change = true;
      }
    } else if (after_change && message.role == models::ChatRole::Tool && !tool_result_indicates_success(message.content)) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> failed_verification_hint(const models::ChatExecutionRequest& request,
                                                    const std::optional<std::string>& target) {
  // The hint needs a known file and a failed result after its change; it is added in both modes of
  // the renderer.
  if (!target || !verification_failed_after_change(request.messages, *target)) return std::nullopt;
  const char* write_tool = find_offered_tool(request.tools, "write") != nullptr        ? "write"
                           : find_offered_tool(request.tools, "write_file") != nullptr ? "write_file"
                                                                                       : nullptr;
  // The hint names the tool to call, so it is dropped when neither "write" nor "write_file" is
  // offered; "write" wins when both are.
  if (write_tool == nullptr) return std::nullopt;
  return fmt::format(kFailedVerificationHint, *target, write_tool);
}

// " Prefer rerunning `{}`." with the command of the latest "bash" call whose result succeeded.
std::string rerun_suggestion(Messages messages) {
  // Keys and pointers refer into `messages`, so the map must not outlive them. When two results
  // share a call id, the later one replaces the earlier.
  std::unordered_map<std::string_view, const models::ChatMessage*> results;
  for (const auto& message : messages) {
    if (message.role == models::ChatRole::Tool && message.tool_call_id) results[*message.tool_call_id] = &message;
  }
  // Messages and the calls inside each message are both walked backwards, so the first match is
  // the latest call.
  for (auto message = messages.rbegin(); message != messages.rend(); ++message) {
    if (message->role != models::ChatRole::Assistant || !message->tool_calls) continue;
    for (auto call = message->tool_calls->rbegin(); call != message->tool_calls->rend(); ++call) {
      if (call->function.name != "bash") continue;
      const auto result = results.find(call->id);
      // A call without a result or with a failed one is skipped and the search goes on to older
      // calls.
      if (result == results.end() || !tool_result_indicates_success(result->second->content)) continue;
      const auto arguments = read_json(call->function.arguments);
      // The search ends at the latest succeeded call even when its command cannot be read; no
      // older command is suggested in its place.
      if (!arguments.ok() || !arguments.value().is_object()) return {};
      const auto command = arguments.value().find("command");
      if (command == arguments.value().end() || !command->is_string()) return {};
      // The leading space separates this from the sentence before it: the command " cargo test "
      // gives " Prefer rerunning `cargo test`."
      return fmt::format(" Prefer rerunning `{}`.", text::trim(command->get_ref<const std::string&>()));
    }
  }
  return {};
}

// Picks the most specific hint the offered tools allow, trying "bash", then "read", then
// "read_file", then wording that names no tool. The order matters when several are offered: only
// the shell hint can carry a command to rerun.
std::string verification_hint(const models::ChatExecutionRequest& request, const std::optional<std::string>& target) {
  if (!target) return std::string(kVerifyWithoutTargetHint);
  const auto mutation = mutation_tool_prompt_hint(request.tools);
  const std::string change = mutation ? fmt::format("{} tool call", *mutation) : "file-changing tool call";
  if (find_offered_tool(request.tools, "bash") != nullptr) {
    return fmt::format(kVerifyByShellHint, *target, change, rerun_suggestion(request.messages));
  }
  if (find_offered_tool(request.tools, "read") != nullptr) return fmt::format(kVerifyByReadHint, *target, change);
  if (find_offered_tool(request.tools, "read_file") != nullptr) return fmt::format(kVerifyByReadFileHint, *target, change);
  return fmt::format(kVerifyByAnyToolHint, *target, change);
}

}  // namespace

bool tool_protocol_failure_is_repairable(const models::ChatExecutionRequest& request,
                                         const models::JobExecutionFailure& failure, std::size_t repairs_done) {
  // `repairs_done` counts the repairs already made, so 0, 1 and 2 pass and 3 does not.
  return !request.tools.empty() && !tool_choice_is_none(request) && repairs_done < kMaxToolProtocolRepairs &&
         !models::is_local_failure_class(failure.failure_class);
}

std::string render_tool_protocol_repair_prompt(std::string_view prompt, const models::ChatExecutionRequest& request,
                                               std::string_view reason, std::string_view rejected) {
  // The mode depends on the exact text of the reason. If the wording differs at all from
  // kUnverifiedReason, the ordinary hints are used instead.
  const bool verification_mode = reason == kUnverifiedReason;
  const std::optional<std::string> target = last_mutation_target(request.messages);
  const auto mutation = mutation_tool_prompt_hint(request.tools);
  const std::string_view discovery = discovery_tool_prompt_hint(request.tools);

  std::string main_hint;
  std::vector<std::string> hints;
  // Pushed first, so that it comes ahead of the inspected-file hint in the list.
  if (auto failed = failed_verification_hint(request, target)) hints.push_back(std::move(*failed));
  if (verification_mode) {
    main_hint = verification_hint(request, target);
  } else {
    // The `mutation` test also guards the dereferences below, which need a value.
    const bool can_change = has_successful_tool_result(request.messages) &&
                            request_has_mutation_tools(request.tools) && mutation.has_value();
    if (can_change) {
      main_hint = fmt::format(kPartialOpenerHint, *mutation, discovery);
      if (const auto inspected = last_successful_read_target(request.messages)) {
        hints.push_back(fmt::format(kInspectedFileHint, *inspected, *mutation, discovery));
      }
    } else {
      main_hint = kPlainHint;
    }
  }

  // The old cue is taken off so that the block does not land after it, inside the assistant's
  // turn; the last step puts a new cue at the end.
  std::string block = prompt::strip_trailing_assistant_prompt_cue(prompt);
  block += "\n\n[tool_protocol_repair]\nYour previous answer was rejected.\nReason: ";
  block += reason;
  block += "\nRejected output:\n";
  block += rejected_excerpt(rejected);
  block += "\n\n";
  block += kRules;
  block += "- ";
  // The condition is the whole `||` expression. A missing verification demands a call even when
  // the request's tool choice does not.
  block += verification_mode || tool_call_is_required(request) ? kMustCall : kMayCall;
  block += "\n- ";
  block += main_hint;
  block += '\n';
  // Line breaks go only between hints, and the one after the loop ends the last hint. With no
  // hints that break leaves an empty line before the cue.
  for (std::size_t i = 0; i < hints.size(); ++i) {
    if (i > 0) block += '\n';
    block += "- ";
    block += hints[i];
  }
  block += '\n';
  return prompt::append_assistant_prompt_cue(block);
}

}  // namespace zarn::tool_protocol
