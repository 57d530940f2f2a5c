#pragma once
// Failure texts that leave the node (job failures, operator-action failures): cleaned of
// terminal control sequences and cut to the configured byte budget.

#include <string>
#include <string_view>

#include "src/config/cli.hpp"

namespace zarn::jobs {

// `text` without terminal control sequences, trimmed, cut on a character boundary to at most
// max(`max_failure_error_bytes`, 1) bytes.
std::string bounded_failure_message(const config::Cli& cli, std::string_view text);

}  // namespace zarn::jobs
