#pragma once
// One text generation as every local backend runs it: what it is given (the job, the rendered
// prompt, the sampling choice, the job's progress and stop channels, the runtime's limits) and
// how it ends (the cleaned text, or the stop signal that ended it). Errors travel as exceptions.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/models/chat.hpp"
#include "core/models/execution_result.hpp"
#include "core/models/job_claim.hpp"
#include "src/execution/job_stop.hpp"
#include "src/execution/progress_channel.hpp"

namespace zarn::backends {

class LlamaServerProcess;

struct TextGenerationOutcome {
  struct Completed {
    std::string output;  // cleaned, stop sequences applied
    std::uint64_t duration_ms = 0;
    models::InferenceFinishReason finish_reason = models::InferenceFinishReason::Stop;
    // The resident server that generated it, if one did: held with the outcome, it counts the
    // output in its model's vocabulary even after the pool let it go (its model was released).
    std::shared_ptr<LlamaServerProcess> resident_server = nullptr;
  };
  struct Stopped {
    execution::JobStopSignal signal;  // never Continue
  };
  std::variant<Completed, Stopped> value;
};

// The inputs of one generation. Not shared: it belongs to the job's task; `job` and `chat` must
// outlive the call.
struct GenerationRequest {
  const models::NodeJob* job = nullptr;
  std::string prompt;
  const models::ChatExecutionRequest* chat = nullptr;  // null for a plain prompt
  float temperature = 0;
  std::vector<std::string> stop_sequences;  // the job's, without empty entries
  execution::ProgressSender progress;
  execution::JobStopReceiver stop;
  std::uint64_t inference_timeout_secs = 0;
  std::size_t max_completion_output_bytes = 0;
  std::chrono::nanoseconds progress_update_min_interval{0};
};

// The job's stop sequences without their empty entries, in order.
std::vector<std::string> job_stop_sequences(const models::NodeJob& job);

// `value` with the fewest decimal digits that read back as the same float, without an exponent
// ("0", "0.7", "1").
std::string shortest_float_text(float value);

}  // namespace zarn::backends
