/*
 * Applies the two bounds on text that leaves a job, both to text stripped of terminal control
 * sequences and then trimmed: failure messages are cut to fit, while completion output is measured
 * and refused.
 */
#include "src/execution/execution_failure.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/error/error.hpp"
#include "core/text/text.hpp"

namespace zarn::execution {

std::string bounded_failure_message(const config::Cli& cli, std::string_view text) {
  const std::string cleaned = text::strip_terminal_control_sequences(text);
  // Cutting comes last, so bytes that are removed use up none of the limit.
  return text::truncate_text_bytes(text::trim(cleaned), std::max<std::size_t>(cli.max_failure_error_bytes, 1));
}

void ensure_completion_output_within_limit(std::size_t limit_bytes, std::string_view output) {
  const std::string cleaned = text::strip_terminal_control_sequences(output);
  const std::size_t length = text::trim(cleaned).size();
  if (length <= limit_bytes) return;
  throw Error(fmt::format("sanitized completion output exceeded the maximum allowed size of {} bytes (got {})",
                          limit_bytes, length));
}

}  // namespace zarn::execution
