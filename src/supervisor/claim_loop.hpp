#pragma once
// The claim loop: within the concurrency cap, one signed long poll for one job at a time, each
// claimed job dispatched to a task of its own with a stop-signal channel. It ends only on the
// interrupt signal, seen in any of its waits (capacity, claim, session recovery, back-off).
//
//   cap ── active >= cap ──> wait 250 ms or interrupt ─────────────────────────┐
//    │ below                                                                   │
//   snapshot session ── claim (or interrupt) ── job ──> dispatch ──────────────┤
//                          │ no job ───────────────────────────────────────────┤
//                          │ failure ── session refused and recovered ─────────┤
//                          │   (or interrupt; refused again within a back-off   │
//                          │    period of a recovery: no recovery, back-off)    │
//                          └──────────── otherwise: WARN, back-off or interrupt ┘

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "src/async/interrupt_waiter.hpp"
#include "src/config/cli.hpp"
#include "src/context/agent_context.hpp"
#include "src/context/agent_session.hpp"
#include "src/context/job_state.hpp"
#include "src/control_plane/requests.hpp"
#include "src/status/diagnostics_registry.hpp"

namespace zarn::supervisor {

// One claim long poll signed with `session`: none when the control plane had no job. Throws the
// request's AgentError or "failed to decode JSON response from {url}".
boost::asio::awaitable<std::optional<context::ClaimedJob>> claim_job(control_plane::HttpClientHandle client,
                                                                     control_plane::PoolHandle pool,
                                                                     const config::Cli& cli,
                                                                     context::AgentSession session);

// The wait after a failed claim: max(`poll_interval_secs`, 1) seconds times the jitter factor
// of the shared back-off (0.8 to 1.2, from the wall clock's sub-second nanoseconds).
std::chrono::nanoseconds claim_backoff_delay(std::uint64_t poll_interval_secs,
                                             std::optional<std::uint32_t> subsec_nanos);

// Counts the job, stores its stop sender under its request id and starts its task, which runs
// the job runner and then removes the entry and uncounts the job, whatever the outcome.
boost::asio::awaitable<void> dispatch_job(context::ClaimedJob claimed, const context::AgentRuntimeContext& context,
                                          std::shared_ptr<status::AgentDiagnosticsRegistry> registry,
                                          context::SharedJobStateHandle jobs);

// Runs until `interrupt` completes, then logs "shutdown signal received" and returns.
boost::asio::awaitable<void> run_claim_loop(const context::AgentRuntimeContext& context,
                                            std::shared_ptr<status::AgentDiagnosticsRegistry> registry,
                                            context::SharedJobStateHandle jobs, async::InterruptWaiter& interrupt);

}  // namespace zarn::supervisor
