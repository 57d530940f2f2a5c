#include "src/prompt/assistant_cue.hpp"

#include "core/text/text.hpp"

namespace zarn::prompt {
namespace {

constexpr std::string_view kAssistantMarker = "[assistant]";

}  // namespace

std::string append_assistant_prompt_cue(std::string_view text) {
  const std::string_view body = text::trim_end(text);
  if (body.empty()) return std::string(kAssistantMarker) + "\n";
  std::string prompt;
  prompt.reserve(body.size() + kAssistantMarker.size() + 3);
  prompt += body;
  if (!body.ends_with(kAssistantMarker)) {
    prompt += "\n\n";
    prompt += kAssistantMarker;
  }
  prompt += '\n';
  return prompt;
}

std::string strip_trailing_assistant_prompt_cue(std::string_view text) {
  std::string_view body = text::trim_end(text);
  if (body.ends_with(kAssistantMarker)) body = text::trim_end(body.substr(0, body.size() - kAssistantMarker.size()));
  return std::string(body);
}

}  // namespace zarn::prompt
