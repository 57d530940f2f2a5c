/*
 * Turns the whole output so far into one progress update. Each build cuts at stop sequences, holds
 * back a possible partial one, sanitizes the rest, advances the hash over it and then derives the
 * chat delta, as plain content or, with tools enabled, through the chat output parser. The
 * streaming state remembers what was hashed and sent, so callers pass the same state and the full
 * output each time, not just the new piece. The interval gate keeps its own time and is not called
 * by the builder.
 */
#include "src/execution/generation_progress.hpp"

#include <variant>

#include "core/text/text.hpp"
#include "src/execution/output_cleanup.hpp"
#include "src/tool_protocol/chat_output.hpp"
#include "src/tool_protocol/unfinished_syntax.hpp"

namespace zarn::execution {
namespace {

constexpr std::string_view kCompletionNotice = "Completed the requested action.";
constexpr std::string_view kFence = "```";

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Bytes at the end of `text` that may still become a stop sequence: the longest proper prefix of
// a stop sequence (ending on one of its character boundaries) that `text` ends with.
std::size_t stop_sequence_holdback(std::string_view text, const std::vector<std::string>& stop_sequences) {
  std::size_t held = 0;
  for (const std::string& stop : stop_sequences) {
    // A one-byte sequence has no shorter prefix to wait for: it is either there or not.
    if (stop.size() < 2) continue;
    // Tries the longest prefix first and goes no lower than the length already held for another
    // sequence. With the stop "END" and the text "okEN", length 2 matches "EN", so 2 bytes are
    // held.
    for (std::size_t length = std::min(stop.size() - 1, text.size()); length > held; --length) {
      // A continuation byte at this index means the prefix would end inside a character.
      if (is_utf8_continuation(stop[length])) continue;
      if (text.ends_with(std::string_view(stop).substr(0, length))) {
        held = length;
        break;
      }
    }
  }
  return held;
}

// Keeps the hash state on exactly `visible`: fed incrementally while the text only grows,
// restarted after a rewrite.
void advance_hash_chain(std::string_view visible, StreamingProgressState& state) {
  if (visible == state.hashed_output) return;
  if (visible.starts_with(state.hashed_output)) {
    const std::string_view added = visible.substr(state.hashed_output.size());
    state.hasher.update(added);
    state.hashed_output.append(added);
  } else {
    state.hasher.reset();
    state.hasher.update(visible);
    state.hashed_output.assign(visible);
  }
  // The digest is read while the hasher stays in use: the next growth is fed into the same state.
  state.output_hash_chain = state.hasher.hex_digest();
}

// A missing tool choice, or one that is not a plain mode, counts as enabled; an empty tool list or
// the mode None turns tools off.
bool tool_calls_enabled(const models::ChatExecutionRequest& chat) {
  if (chat.tools.empty()) return false;
  const auto* mode = chat.tool_choice ? std::get_if<models::ChatToolChoiceMode>(&chat.tool_choice->value) : nullptr;
  return mode == nullptr || *mode != models::ChatToolChoiceMode::None;
}

bool looks_like_tool_syntax(std::string_view text, const models::ChatExecutionRequest& chat) {
  return tool_protocol::looks_like_incomplete_tool_protocol_output(text) ||
         tool_protocol::looks_like_direct_tool_protocol_output(text, chat.tools) ||
         tool_protocol::looks_like_embedded_tool_protocol_output(text, chat.tools);
}

// Content that may still turn into tool-call syntax is held back: the delta waits until the
// output has settled into prose or into calls.
std::optional<models::NodeChatProgressDelta> tool_enabled_delta(std::string_view visible,
                                                                const models::ChatExecutionRequest& chat,
                                                                StreamingProgressState& state) {
  const std::string_view text = text::trim(tool_protocol::strip_known_opencode_prompt_echo_prefix(visible));
  if (text.empty()) return std::nullopt;
  auto parsed = tool_protocol::parse_chat_execution_output(text, chat);
  auto* result = std::get_if<models::ChatExecutionResult>(&parsed);
  if (result == nullptr) return std::nullopt;
  if (result->tool_calls) {
    // Later builds parse the same calls again from the longer output, so the flag keeps them from
    // being sent twice.
    if (state.tool_calls_sent || result->tool_calls->empty()) return std::nullopt;
    models::NodeChatProgressDelta delta;
    if (!state.role_sent) delta.role = models::ChatRole::Assistant;
    for (std::size_t index = 0; index < result->tool_calls->size(); ++index) {
      auto& call = (*result->tool_calls)[index];
      delta.tool_calls.push_back({.index = index,
                                  .id = std::move(call.id),
                                  .name = std::move(call.function.name),
                                  .arguments = std::move(call.function.arguments)});
    }
    state.role_sent = true;
    state.tool_calls_sent = true;
    return delta;
  }
  if (!result->content) return std::nullopt;
  const std::string_view content = text::trim(tool_protocol::strip_known_opencode_prompt_echo_prefix(*result->content));
  if (content.empty() || content == kCompletionNotice) return std::nullopt;
  // An opened fence may yet enclose a tool call, so its content waits until a closing fence
  // appears.
  if (content.starts_with(kFence) && content.find(kFence, kFence.size()) == std::string_view::npos) return std::nullopt;
  if (looks_like_tool_syntax(content, chat)) return std::nullopt;
  if (content.starts_with(kCompletionNotice)) {
    const std::string_view rest = text::trim(content.substr(kCompletionNotice.size()));
    // The text after the notice is checked by itself, since tool syntax may begin only there.
    if (!rest.empty() &&
        (tool_protocol::looks_like_incomplete_markdown_fence_opener(rest) || looks_like_tool_syntax(rest, chat))) {
      return std::nullopt;
    }
  }
  return build_content_progress_delta(content, state);
}

}  // namespace

GenerationProgressUpdate build_generation_progress_update(std::string_view output,
                                                          const models::ChatExecutionRequest* chat,
                                                          const std::vector<std::string>& stop_sequences,
                                                          bool final_update, StreamingProgressState& state) {
  const StopCut cut = apply_stop_sequences(output, stop_sequences);
  std::string_view text = cut.text;
  // With the stop "END", the output "okEN" shows "ok", and "okEND" is later cut to the same "ok",
  // so no part of the stop sequence was sent. After a real cut nothing is pending.
  if (!final_update && !cut.stopped) text.remove_suffix(stop_sequence_holdback(text, stop_sequences));

  // Must outlive `visible`, which may point into it.
  std::string storage;
  const std::string_view visible = sanitize_user_visible_chat_output(text, chat, storage);
  // The hash covers the visible text even when the delta below is withheld.
  advance_hash_chain(visible, state);

  GenerationProgressUpdate update{.output_bytes = visible.size(), .output_hash_chain = state.output_hash_chain};
  if (chat != nullptr && tool_calls_enabled(*chat)) {
    update.chat_delta = tool_enabled_delta(visible, *chat, state);
  } else {
    update.chat_delta = build_content_progress_delta(visible, state);
  }
  return update;
}

std::optional<models::NodeChatProgressDelta> build_content_progress_delta(std::string_view text,
                                                                         StreamingProgressState& state) {
  if (text.empty() || text == state.emitted_content) return std::nullopt;
  models::NodeChatProgressDelta delta;
  // From "Hel" to "Hello" the delta is "lo"; from "Hello" to "Help", or back to "Hel", the whole
  // text goes out again.
  if (text.starts_with(state.emitted_content)) {
    delta.content = std::string(text.substr(state.emitted_content.size()));
    state.emitted_content.append(*delta.content);
  } else {
    delta.content = std::string(text);
    state.emitted_content.assign(text);
  }
  if (!state.role_sent) delta.role = models::ChatRole::Assistant;
  state.role_sent = true;
  return delta;
}

bool should_emit_streaming_progress(std::optional<std::chrono::steady_clock::time_point>& last_emission,
                                    std::chrono::nanoseconds min_interval, std::chrono::steady_clock::time_point now) {
  if (last_emission && min_interval.count() != 0) {
    const auto elapsed = now > *last_emission ? now - *last_emission : std::chrono::steady_clock::duration::zero();
    // A refusal leaves `last_emission` alone, so frequent tries cannot postpone the next update.
    // With an interval of 100 ms and an emission at 0, a try at 60 is refused; one at 110 passes
    // and becomes the new start.
    if (elapsed < min_interval) return false;
  }
  last_emission = now;
  return true;
}

}  // namespace zarn::execution
