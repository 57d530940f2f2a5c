#pragma once
// MLX generation: one prompt answered by a resident helper (one request line, a stream of event
// lines) or by a per-request helper (one "generate" run whose output is the text itself). Both
// stream progress updates while text arrives, watch the job's stop signal, keep to the time
// limit and the output limit, and clean the text the same way.
//
// A resident request:
//
//   wait for the worker (a stop ends the wait, the worker untouched)
//     -> write the request line (deadline, stop) -> events: chunk* (progress) ... done -> Completed
//                error | end of output | bad line | deadline | over the limit -> error
//                stop signal -> worker killed, Stopped

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/models/chat.hpp"
#include "core/models/job_claim.hpp"
#include "src/async/async_mutex.hpp"
#include "src/backends/mlx/mlx_generation_input.hpp"
#include "src/backends/mlx/mlx_worker_process.hpp"
#include "src/backends/llama/text_generation.hpp"
#include "src/execution/job_stop.hpp"
#include "src/execution/progress_channel.hpp"

namespace zarn::backends {

// What one MLX generation is asked to do and within which bounds.
struct MlxGenerationRequest {
  const models::NodeJob* job = nullptr;
  const models::ChatExecutionRequest* chat = nullptr;  // null for a prompt job
  MlxGenerationInput input;
  float temperature = 0;
  std::vector<std::string> stop_sequences;  // none empty
  std::uint64_t inference_timeout_secs = 0;
  std::size_t max_output_bytes = 1;
  std::chrono::nanoseconds progress_min_interval{0};
};

// Waits until `worker` is free and returns its lock, or the job's stop signal when that comes
// first; the worker is then untouched. No time limit: a request's limit starts once it holds
// the worker, not while it waits behind another job.
boost::asio::awaitable<std::variant<async::AsyncLock, execution::JobStopSignal>> wait_for_mlx_worker(
    MlxWorkerProcess& worker, execution::JobStopReceiver& stop);

// One request on a resident helper whose lock `held` is, kept until the request has ended,
// bounded by max(1, `inference_timeout_secs`) from the call. Throws `Error`: "resident MLX helper
// timed out after {s}s while accepting request", "resident MLX helper timed out after {s}s",
// "failed to write resident MLX request", "failed to finish resident MLX request", "failed to
// read resident MLX event", "resident MLX helper exited before completing request: {stderr or
// "no stderr"}", "resident MLX helper emitted invalid event: {line}", "resident MLX helper
// failed: {error or "unknown error"}", the output-limit error, "resident MLX helper returned
// empty output". The worker is killed on a stop, at the deadline after the request was written,
// on the end of its output and on the output limit.
boost::asio::awaitable<TextGenerationOutcome> generate_on_mlx_worker(std::shared_ptr<MlxWorkerProcess> worker,
                                                                     async::AsyncLock held,
                                                                     const MlxGenerationRequest& request,
                                                                     execution::ProgressSender progress,
                                                                     execution::JobStopReceiver stop);

// One "generate" run of the helper under `python` for `model`, bounded by
// `inference_timeout_secs` from its start, the writing of the input included. Throws `Error`:
// "failed to start MLX helper via {python}", "failed to write MLX prompt", "MLX helper timed out
// after {s}s", "failed while waiting for MLX helper", "failed to read MLX helper stdout", "failed
// to read MLX helper stderr", the output-limit error, "MLX helper returned empty output", "MLX
// helper exited with status {Some(code)|None}: {stderr, else the text}".
boost::asio::awaitable<TextGenerationOutcome> run_mlx_helper_generation(std::string python, std::string model,
                                                                        const MlxGenerationRequest& request,
                                                                        execution::ProgressSender progress,
                                                                        execution::JobStopReceiver stop);

}  // namespace zarn::backends
