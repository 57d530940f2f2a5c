#pragma once
// Execution by kind: one prepared job run to its outcome. A plain prompt and a chat go to text
// generation (a tool-enabled chat answer that breaks the tool-call protocol is sent back with a
// repair block, at most three times), embeddings to one embedding run per input, a Rust audit
// and an OpenClaw session to their own runners. Every failure is a `Failed` outcome: nothing
// here throws.
//
// The calls into the backends and runners go through JobExecutionBackends, which the runtime
// implements and tests script.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/chat.hpp"
#include "core/models/job_claim.hpp"
#include "src/backends/llama/text_generation.hpp"
#include "src/execution/execution_outcome.hpp"
#include "src/execution/job_stop.hpp"
#include "src/execution/prepared_job.hpp"
#include "src/execution/progress_channel.hpp"

namespace zarn::runtime {

// One job's view of the backends. Used by one job's task at a time.
class JobExecutionBackends {
 public:
  virtual ~JobExecutionBackends() = default;

  // One generation of `prompt` for the job's model; `chat` is null for a plain prompt. Throws
  // the backend's error.
  virtual boost::asio::awaitable<backends::TextGenerationOutcome> run_text_generation(
      const models::NodeJob& job, std::string prompt, const models::ChatExecutionRequest* chat,
      execution::ProgressSender progress, execution::JobStopReceiver stop) = 0;

  // One vector of exactly `dimensions` values. Throws the tool's error.
  virtual boost::asio::awaitable<std::vector<float>> embed_input(const models::NodeJob& job, std::string input,
                                                                 std::size_t dimensions) = 0;

  // The token count of `text`, estimated when the tokenizer cannot tell. Never throws.
  virtual boost::asio::awaitable<std::uint32_t> count_tokens(const execution::PreparedJob& prepared,
                                                             std::string_view text, std::string_view phase,
                                                             std::string_view request_id) = 0;

  // The audit and OpenClaw runners, each returning the job's whole outcome (never throwing).
  virtual boost::asio::awaitable<execution::JobExecutionOutcome> execute_rust_audit(
      const models::NodeJob& job, const execution::PreparedJob& prepared,
      const execution::PreparedJob::RustAudit& audit, execution::ProgressSender progress,
      execution::JobStopReceiver stop) = 0;
  virtual boost::asio::awaitable<execution::JobExecutionOutcome> execute_openclaw(
      const models::NodeJob& job, const execution::PreparedJob& prepared,
      const execution::PreparedJob::OpenClaw& session, execution::ProgressSender progress,
      execution::JobStopReceiver stop) = 0;

  // The largest cleaned output a prompt or chat job may complete with.
  virtual std::size_t max_completion_output_bytes() const = 0;
};

// Runs `prepared` by its kind. The stop signal is read at the start of the embeddings, audit and
// OpenClaw roads (and between embedding inputs); text generation watches it itself.
boost::asio::awaitable<execution::JobExecutionOutcome> execute_prepared_job(JobExecutionBackends& backends,
                                                                           const models::NodeJob& job,
                                                                           const execution::PreparedJob& prepared,
                                                                           execution::ProgressSender progress,
                                                                           execution::JobStopReceiver stop);

// "length" when the counted output reached `max_tokens` (a max_tokens of 0 never does), else the
// generation's own reason.
models::InferenceFinishReason finish_reason_by_count(std::uint32_t max_tokens, std::uint32_t tokens_out,
                                                     models::InferenceFinishReason generated);

}  // namespace zarn::runtime
