#pragma once
// Generation output clean-up: from what a backend produced to the job's output. Removes what
// `llama-cli` prints around the answer (terminal escapes, the prompt's echo, input markers, the
// closing notice) and, on every backend, what is not the model's answer (an echoed outside-tool
// prompt, hidden reasoning); cuts at stop sequences; judges an empty chat answer and the finish
// reason. Pure functions; none fails. The progress builder runs them on the whole partial output
// at every update, so the view-returning ones copy nothing when there is nothing to change.

#include <string>
#include <string_view>
#include <vector>

#include "core/models/chat.hpp"
#include "core/models/execution_result.hpp"
#include "core/models/job_claim.hpp"

namespace zarn::execution {

// The generated text out of what `llama-cli` printed for `prompt`, owned and trimmed: only the
// tool's own decorations go (its banner and echo of the prompt before the answer, the closing
// notice after it), never text of the answer that looks like them.
std::string extract_generation(std::string_view captured, std::string_view prompt);

// The text a model generated, as a resident server streams it (nothing but the model's own
// text): without terminal control sequences and an echoed outside-tool prompt at its start,
// trimmed. Nothing that merely looks like a tool's decoration goes: an answer may open with a
// quote (">") or mention "Exiting...".
std::string clean_generated_text(std::string_view generated);

struct StopCut {
  std::string_view text;  // before the earliest stop sequence; not trimmed
  bool stopped = false;   // a stop sequence occurred
};

// `text` cut before the earliest occurrence of any non-empty stop sequence.
StopCut apply_stop_sequences(std::string_view text, const std::vector<std::string>& stop_sequences);

// The text a person is shown of chat output: without a chat request `text` itself; with one,
// hidden reasoning and an echoed outside-tool prompt removed, trimmed (built in `storage` when
// a reasoning segment had to go).
std::string_view sanitize_user_visible_chat_output(std::string_view text, const models::ChatExecutionRequest* chat,
                                                   std::string& storage);

// Whether an empty generation answers `chat`: the chat output parser reads the empty text as a
// final answer (content, no tool calls), which depends on the tool results in the transcript.
bool chat_empty_output_is_acceptable(const models::ChatExecutionRequest& chat);

// Why the generation of `output` ended: `tool_calls` when a chat output parses into calls; else
// `stop` for a `max_tokens` of 0; else `length` when the output has at least `max_tokens` words
// (runs of non-white-space standing in for tokens), otherwise `stop`.
models::InferenceFinishReason infer_generation_finish_reason(const models::InferenceParameters& parameters,
                                                             const models::ChatExecutionRequest* chat,
                                                             std::string_view output);

}  // namespace zarn::execution
