#pragma once
// The repair of a rejected tool-enabled chat answer: the rule by which the runtime's generation
// loop decides to generate again, and the repair block it appends to the prompt. The block says
// why the answer was rejected, shows it, restates the output rules and adds hints drawn from the
// conversation (verify the last change, replace a file whose verification failed, change the
// file already inspected).

#include <cstddef>
#include <string>
#include <string_view>

#include "core/models/chat.hpp"
#include "core/models/job_failure.hpp"
#include "src/prompt/tool_hints.hpp"

namespace zarn::tool_protocol {

// The tool names that the repair block (and the chat prompt) suggests for changing files and for
// looking around.
using prompt::discovery_tool_prompt_hint;
using prompt::mutation_tool_prompt_hint;

// Repairs a job gets at most.
inline constexpr std::size_t kMaxToolProtocolRepairs = 3;

// Whether a failed generation is answered by another one under a repair block: the request
// offers tools, its tool choice is not none, fewer than kMaxToolProtocolRepairs repairs were
// made, and the failure is one of the four protocol classes (not a fault of the node).
bool tool_protocol_failure_is_repairable(const models::ChatExecutionRequest& request,
                                         const models::JobExecutionFailure& failure, std::size_t repairs_done);

// `prompt` (its assistant cue removed) followed by the repair block for the answer `rejected`,
// which failed with `reason`, and a new assistant cue. Each repair starts from the previous
// attempt's prompt, so blocks accumulate.
std::string render_tool_protocol_repair_prompt(std::string_view prompt, const models::ChatExecutionRequest& request,
                                               std::string_view reason, std::string_view rejected);

}  // namespace zarn::tool_protocol
