/*
 * Control sequences go first and the cut comes last, so removed bytes use none of the budget.
 */
#include "src/jobs/failure_text.hpp"

#include <algorithm>

#include "core/text/text.hpp"

namespace zarn::jobs {

std::string bounded_failure_message(const config::Cli& cli, std::string_view text) {
  const std::string cleaned = text::strip_terminal_control_sequences(text);
  return text::truncate_text_bytes(text::trim(cleaned), std::max<std::size_t>(cli.max_failure_error_bytes, 1));
}

}  // namespace zarn::jobs
