#pragma once
// The job runner's entry point: one claimed job, run to its end under its stop signal.
//
// This build has no job runner yet. A claimed job is logged as an error and left unreported
// for the control plane to reclaim; it stays counted as running until its stop signal or its
// first deadline, so the node does not claim (and strand) more jobs than it could run.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "src/context/agent_context.hpp"
#include "src/context/job_state.hpp"
#include "src/status/diagnostics_registry.hpp"

namespace zarn::jobs {

// Neither removes the job from the running jobs nor changes their count: the job's task does
// both when this returns.
boost::asio::awaitable<void> handle_job(context::ClaimedJob claimed, context::AgentRuntimeContext context,
                                        execution::JobStopReceiver stop,
                                        std::shared_ptr<status::AgentDiagnosticsRegistry> diagnostics);

}  // namespace zarn::jobs
