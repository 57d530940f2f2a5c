/*
 * Trims the end of a prompt and puts one marker line there, or takes that line off again. The
 * marker is looked for after trimming, so applying the cue twice gives the same text as once.
 */
#include "src/prompt/assistant_cue.hpp"

#include "core/text/text.hpp"

namespace zarn::prompt {
namespace {

constexpr std::string_view kAssistantMarker = "[assistant]";

}  // namespace

void append_assistant_prompt_cue_to(std::string& prompt) {
  // For "hi\n\n[assistant]\n" this cuts the last line feed, the marker is found, and the line feed
  // goes back.
  prompt.resize(text::trim_end(prompt).size());
  const bool has_cue = std::string_view(prompt).ends_with(kAssistantMarker);
  if (!has_cue) {
    if (!prompt.empty()) prompt += "\n\n";
    prompt += kAssistantMarker;
  }
  prompt += '\n';
}

std::string append_assistant_prompt_cue(std::string_view text) {
  std::string prompt(text::trim_end(text));
  append_assistant_prompt_cue_to(prompt);
  return prompt;
}

std::string strip_trailing_assistant_prompt_cue(std::string_view text) {
  std::string_view body = text::trim_end(text);
  if (body.ends_with(kAssistantMarker)) body = text::trim_end(body.substr(0, body.size() - kAssistantMarker.size()));
  return std::string(body);
}

}  // namespace zarn::prompt
