#pragma once
// The road of an OpenClaw job through the runtime: the session runs on the node's OpenClaw host
// with the job's own model generating each turn, and its end becomes the job's outcome.

#include <boost/asio/awaitable.hpp>

#include "core/models/job_claim.hpp"
#include "src/execution/execution_outcome.hpp"
#include "src/execution/job_stop.hpp"
#include "src/execution/prepared_job.hpp"
#include "src/execution/progress_channel.hpp"
#include "src/runtime/llama_cli_runtime.hpp"

namespace zarn::runtime {

// Completed with the session's answer and result; Stopped when the job's signal ended a
// generation or a tool command (a stop channel whose sender is gone counts as a shutdown);
// Failed with the parser's own failure, or with any other error classed from its text.
boost::asio::awaitable<execution::JobExecutionOutcome> execute_openclaw_job(
    const LlamaCliRuntime& runtime, const models::NodeJob& job, const execution::PreparedJob& prepared,
    const execution::PreparedJob::OpenClaw& session, execution::ProgressSender progress,
    execution::JobStopReceiver stop);

}  // namespace zarn::runtime
