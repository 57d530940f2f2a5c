#pragma once
// How one generation ended, whatever backend ran it (the resident llama-server, one llama-cli
// run, an MLX worker): its cleaned text with the time spent and why it ended, or the stop signal
// that ended it first (no text kept).

#include <cstdint>
#include <string>
#include <variant>

#include "core/models/execution_result.hpp"
#include "src/execution/job_stop.hpp"

namespace zarn::backends {

struct TextGenerationOutcome {
  struct Completed {
    std::string output;  // stop sequences applied; may be empty where the caller accepts that
    std::uint64_t duration_ms = 0;
    models::InferenceFinishReason finish_reason = models::InferenceFinishReason::Stop;  // stop, length or tool_calls
  };
  struct Stopped {
    execution::JobStopSignal signal;  // never Continue
  };
  std::variant<Completed, Stopped> value;
};

}  // namespace zarn::backends
