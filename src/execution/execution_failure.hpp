#pragma once
// The guards on texts that leave the node from a running job: the bound on failure texts and
// the limit on a completion's output. `JobExecutionFailure` itself lives with the job records
// (core/models/job_failure.hpp) so that the tool-call protocol below can build it.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/models/job_failure.hpp"
#include "src/config/cli.hpp"

namespace zarn::execution {

using models::JobExecutionFailure;

// `text` without terminal control sequences, trimmed, cut on a character boundary to at most
// max(`max_failure_error_bytes`, 1) bytes. Used for every failure text that leaves the node.
std::string bounded_failure_message(const config::Cli& cli, std::string_view text);

// Throws Error "sanitized completion output exceeded the maximum allowed size of {limit} bytes
// (got {length})" when `output`, without terminal control sequences and trimmed, is longer than
// `limit_bytes`. The output is never cut: an over-long one fails the job instead.
void ensure_completion_output_within_limit(std::size_t limit_bytes, std::string_view output);

}  // namespace zarn::execution
