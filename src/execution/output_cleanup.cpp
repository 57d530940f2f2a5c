#include "src/execution/output_cleanup.hpp"

#include <optional>
#include <variant>

#include "core/json/utf8.hpp"
#include "core/text/hidden_reasoning.hpp"
#include "core/text/text.hpp"
#include "src/tool_protocol/chat_output.hpp"
#include "src/tool_protocol/unfinished_syntax.hpp"

namespace zarn::execution {
namespace {

constexpr std::string_view kClosingNotice = "Exiting...";
constexpr std::string_view kAssistantMarker = "[assistant]";
// llama-cli echoes a prompt longer than this only in part, followed by kTruncatedEcho.
constexpr std::size_t kEchoedPromptBytes = 500;
constexpr std::string_view kTruncatedEcho = " ... (truncated)";

// The prompt's first line, without a carriage return before its line feed.
std::string_view first_line(std::string_view prompt) {
  const std::size_t end = prompt.find('\n');
  if (end == std::string_view::npos) return prompt;
  std::string_view line = prompt.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// What follows llama-cli's echo of the prompt: a line "> {prompt}" (the prompt's first bytes
// and kTruncatedEcho for a long one) before the answer, white space at the prompt's end aside.
// Only the first such line is the echo: the answer may quote the prompt itself. None when the
// text holds no echo line.
std::optional<std::string_view> after_prompt_echo_line(std::string_view text, std::string_view prompt) {
  if (prompt.empty()) return std::nullopt;
  std::string echoed(prompt.substr(0, kEchoedPromptBytes));
  if (prompt.size() > kEchoedPromptBytes) echoed += kTruncatedEcho;
  // As the text itself went: decoded, and its control characters gone.
  const std::string line = "> " + std::string(text::trim_end(text::strip_terminal_control_sequences(echoed)));
  for (std::size_t at = text.find(line); at != std::string_view::npos; at = text.find(line, at + 1)) {
    const bool starts_line = at == 0 || text[at - 1] == '\n';
    const std::string_view rest = text.substr(at + line.size());
    const std::string_view rest_of_line = rest.substr(0, rest.find('\n'));
    if (starts_line && text::trim(rest_of_line).empty()) return text::trim(rest);
  }
  return std::nullopt;
}

// Output without an echo line. Where a tool printed the prompt bare, the answer follows its first
// occurrence, after an input marker ">" the tool may have put before it. Without the prompt,
// the input marker and the paragraph of the prompt it may have left before the answer go.
std::string_view strip_bare_echo(std::string_view text, std::string_view prompt) {
  if (const std::size_t echo = prompt.empty() ? std::string_view::npos : text.find(prompt);
      echo != std::string_view::npos) {
    text = text::trim(text.substr(echo + prompt.size()));
    return text.starts_with('>') ? text::trim(text.substr(1)) : text;
  }
  if (text.starts_with('>')) {
    text = text::trim(text.substr(1));
  } else if (const std::size_t marker = text.find("\n> "); marker != std::string_view::npos) {
    text = text::trim(text.substr(marker + 2));
  } else {
    return text;
  }
  const std::size_t blank = text.find("\n\n");
  if (blank != std::string_view::npos) {
    const std::string_view paragraph = text::trim(text.substr(0, blank));
    const std::string_view prompt_line = text::trim(first_line(prompt));
    if (paragraph.starts_with('[') || (!prompt_line.empty() && paragraph.starts_with(prompt_line))) {
      text = text::trim(text.substr(blank + 2));
    }
  }
  return text;
}

std::size_t count_words_up_to(std::string_view text, std::size_t limit) {
  std::size_t words = 0;
  bool in_word = false;
  while (!text.empty() && words < limit) {
    const auto [code, length] = zarn::json::utf8::decode(text);
    const bool space = text::is_unicode_whitespace(code);
    if (!space && !in_word) ++words;
    in_word = !space;
    text.remove_prefix(length);
  }
  return words;
}

}  // namespace

std::string extract_generation(std::string_view captured, std::string_view prompt) {
  const std::string cleaned = text::strip_terminal_control_sequences(captured);
  std::string_view text = text::trim(cleaned);
  // The closing notice is the tool's last line; the answer may mention it too.
  if (text.ends_with(kClosingNotice)) text = text::trim(text.substr(0, text.size() - kClosingNotice.size()));
  const std::optional<std::string_view> answer = after_prompt_echo_line(text, prompt);
  text = answer ? *answer : strip_bare_echo(text, prompt);
  text = tool_protocol::strip_known_opencode_prompt_echo_prefix(text);
  if (text.starts_with(kAssistantMarker)) text = text::trim(text.substr(kAssistantMarker.size()));
  const std::string again = text::strip_terminal_control_sequences(text);
  return std::string(text::trim(again));
}

std::string clean_generated_text(std::string_view generated) {
  const std::string cleaned = text::strip_terminal_control_sequences(generated);
  const std::string_view text = tool_protocol::strip_known_opencode_prompt_echo_prefix(text::trim(cleaned));
  return std::string(text::trim(text));
}

StopCut apply_stop_sequences(std::string_view text, const std::vector<std::string>& stop_sequences) {
  std::size_t earliest = std::string_view::npos;
  for (const std::string& stop : stop_sequences) {
    if (stop.empty()) continue;
    earliest = std::min(earliest, text.find(stop));
  }
  if (earliest == std::string_view::npos) return {text, false};
  return {text.substr(0, earliest), true};
}

std::string_view sanitize_user_visible_chat_output(std::string_view text, const models::ChatExecutionRequest* chat,
                                                   std::string& storage) {
  if (chat == nullptr) return text;
  const std::string_view visible = text::strip_hidden_reasoning_segments(text, storage);
  return text::trim(tool_protocol::strip_known_opencode_prompt_echo_prefix(visible));
}

bool chat_empty_output_is_acceptable(const models::ChatExecutionRequest& chat) {
  const auto parsed = tool_protocol::parse_chat_execution_output("", chat);
  const auto* result = std::get_if<models::ChatExecutionResult>(&parsed);
  return result != nullptr && result->content.has_value() && (!result->tool_calls || result->tool_calls->empty());
}

models::InferenceFinishReason infer_generation_finish_reason(const models::InferenceParameters& parameters,
                                                             const models::ChatExecutionRequest* chat,
                                                             std::string_view output) {
  if (chat != nullptr) {
    const auto parsed = tool_protocol::parse_chat_execution_output(output, *chat);
    const auto* result = std::get_if<models::ChatExecutionResult>(&parsed);
    if (result != nullptr && result->tool_calls && !result->tool_calls->empty()) {
      return models::InferenceFinishReason::ToolCalls;
    }
  }
  if (parameters.max_tokens == 0) return models::InferenceFinishReason::Stop;
  return count_words_up_to(output, parameters.max_tokens) >= parameters.max_tokens ? models::InferenceFinishReason::Length
                                                                                   : models::InferenceFinishReason::Stop;
}

}  // namespace zarn::execution
