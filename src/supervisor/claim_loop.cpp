/*
 * Long-polls the control plane for one job at a time and starts each claimed job as its own task,
 * while the shared count of active jobs is below the cap. Dispatch raises that count and the job's
 * task lowers it at its end. A refused session normally leads to a recovery and an immediate new
 * claim, other failures to a back-off. The claim, the recovery and the pauses are raced against
 * the interrupt, so a stop need not wait for them to run their course.
 */
#include "src/supervisor/claim_loop.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "core/models/job_claim.hpp"
#include "src/async/task.hpp"
#include "src/async/time.hpp"
#include "src/config/error_report.hpp"
#include "src/config/logging.hpp"
#include "src/context/shared_session.hpp"
#include "src/control_plane/cooldown.hpp"
#include "src/control_plane/node_paths.hpp"
#include "src/identity/session_recovery.hpp"
#include "src/jobs/handle_job.hpp"

namespace zarn::supervisor {

using context::AgentRuntimeContext;
using context::ClaimedJob;
using execution::JobStopChannel;
using execution::JobStopReceiver;
using execution::JobStopSignal;
using context::SharedJobStateHandle;

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// A finished job does not wake the loop, so a free slot may go unnoticed for about this long.
constexpr std::chrono::milliseconds kCapacityRecheck{250};

// A claim that never throws, so that racing it against the interrupt ends as soon as either
// ends (a failing operand of `||` would wait for the other one).
struct ClaimOutcome {
  // Both fields empty means the answer held no job, which is not a failure.
  std::optional<ClaimedJob> job;
  std::exception_ptr failure;
};

asio::awaitable<ClaimOutcome> try_claim(const AgentRuntimeContext& context, context::AgentSession session) {
  ClaimOutcome outcome;
  try {
    outcome.job = co_await claim_job(context.http_client, context.control_plane_pool, context.cli, std::move(session));
  } catch (...) {
    outcome.failure = std::current_exception();
  }
  co_return outcome;
}

// Whether the interrupt came before `wait` ended.
asio::awaitable<bool> interrupted_during(async::InterruptWaiter& interrupt, std::chrono::nanoseconds wait) {
  auto interrupted = interrupt.wait();
  auto waited = async::sleep_for(wait);
  const auto first = co_await (std::move(interrupted) || std::move(waited));
  co_return first.index() == 0;
}

// Recovers the session after a claim it signed was refused; false when the recovery failed
// (logged).
asio::awaitable<bool> recovered_after_rejection(const AgentRuntimeContext& context, const context::AgentSession& sent) {
  const std::exception_ptr recovery_failure = co_await async::failure_of(identity::recover_session(context, sent));
  if (!recovery_failure) co_return true;
  // The exception of a recovery cancelled by the interrupt is caught above too; a cancellation
  // leaves here instead of being logged as a failed recovery.
  co_await async::throw_if_cancelled();
  spdlog::warn(config::log_line("job claim session recovery failed",
                                {{"recovery_error", config::format_error_detail(recovery_failure)}}));
  co_return false;
}

// The loop treats each differently: Recovered claims again at once, Failed goes on to the
// back-off, Interrupted ends the loop.
enum class Recovery { Recovered, Failed, Interrupted };

// A recovery raced against the interrupt: a control plane that holds the recovery's requests
// must not hold the stop.
asio::awaitable<Recovery> recover_unless_interrupted(const AgentRuntimeContext& context,
                                                     const context::AgentSession& sent,
                                                     async::InterruptWaiter& interrupt) {
  auto interrupted = interrupt.wait();
  auto recovering = recovered_after_rejection(context, sent);
  const auto first = co_await (std::move(interrupted) || std::move(recovering));
  if (first.index() == 0) co_return Recovery::Interrupted;
  co_return std::get<1>(first) ? Recovery::Recovered : Recovery::Failed;
}

// Takes its arguments by value because it outlives the dispatch that spawned it, which has the
// context only by reference. The job's exception is held as a value, so a failed job also leaves
// the running jobs and gives its slot back.
asio::awaitable<void> run_job_task(ClaimedJob claimed, AgentRuntimeContext context, JobStopReceiver stop,
                                   std::shared_ptr<status::AgentDiagnosticsRegistry> registry,
                                   SharedJobStateHandle jobs, Uuid request_id, std::uint64_t ticket) {
  const std::exception_ptr failure = co_await async::failure_of(
      jobs::handle_job(std::move(claimed), std::move(context), std::move(stop), std::move(registry), jobs));
  if (failure) spdlog::error(config::log_line("job execution failed", {{"error", config::format_error_detail(failure)}}));
  co_await jobs->running_jobs.remove(request_id, ticket);
  jobs->active_jobs.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace

// The session moves into the claimed job, which so keeps the one it was claimed with even if a
// recovery replaces the shared session. An answer without a job gives nullopt.
asio::awaitable<std::optional<ClaimedJob>> claim_job(control_plane::HttpClientHandle client,
                                                     control_plane::PoolHandle pool, const config::Cli& cli,
                                                     context::AgentSession session) {
  const models::NodeClaimJobRequest request{.max_jobs = 1, .wait_timeout_secs = cli.claim_long_poll_timeout_secs};
  std::string path = control_plane::node_api_path(session.node_id, "jobs/claim");
  auto answer = co_await control_plane::post_json<models::NodeClaimJobResponse>(std::move(client), std::move(pool),
                                                                                std::move(path), request,
                                                                                session.node_secret);
  std::optional<ClaimedJob> claimed;
  if (answer.job) claimed.emplace(ClaimedJob{std::move(*answer.job), std::move(session)});
  co_return claimed;
}

// An interval of 0 counts as 1, so the base delay is never zero: 0 gives 1 s and 5 gives 5 s,
// before the jitter.
std::chrono::nanoseconds claim_backoff_delay(std::uint64_t poll_interval_secs, std::optional<std::uint32_t> subsec_nanos) {
  return control_plane::jittered_delay(async::saturating_seconds(std::max<std::uint64_t>(poll_interval_secs, 1)),
                                       subsec_nanos);
}

asio::awaitable<void> dispatch_job(ClaimedJob claimed, const AgentRuntimeContext& context,
                                   std::shared_ptr<status::AgentDiagnosticsRegistry> registry,
                                   SharedJobStateHandle jobs) {
  const Uuid request_id = claimed.job.request_id;
  spdlog::info(config::log_line("claimed inference job",
                                {{"request_id", request_id.to_string()}, {"model", claimed.job.model}}));
  // Counted before the task starts: a short job could otherwise lower the count before it was
  // raised.
  jobs->active_jobs.fetch_add(1, std::memory_order_relaxed);
  auto [sender, receiver] = JobStopChannel::channel(JobStopSignal::Continue);
  // Registered before the spawn, as the task needs the ticket to remove its entry at the end.
  const std::uint64_t ticket = co_await jobs->running_jobs.insert(request_id, std::move(sender));
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  async::spawn(executor,
               run_job_task(std::move(claimed), context, std::move(receiver), std::move(registry), std::move(jobs),
                            request_id, ticket),
               "job " + request_id.to_string());
}

asio::awaitable<void> run_claim_loop(const AgentRuntimeContext& context,
                                     std::shared_ptr<status::AgentDiagnosticsRegistry> registry,
                                     SharedJobStateHandle jobs, async::InterruptWaiter& interrupt) {
  // When the last recovery succeeded. The claim right after a recovery goes out at once; if
  // that one is refused too within one back-off period, the back-off comes before the next
  // recovery: a control plane that refuses every claim while recovery succeeds would otherwise
  // get a claim, a challenge, a recovery and a session-file write, again and again at once.
  std::optional<std::chrono::steady_clock::time_point> recovered_at;
  const auto backoff_period = async::saturating_seconds(std::max<std::uint64_t>(context.cli.poll_interval_secs, 1));
  for (;;) {
    // The cap is asked for on every turn. With a cap of 2 and 2 active jobs no claim goes out;
    // with a cap of 0 none does at all.
    const std::uint16_t cap = context.runtime.effective_max_concurrent_jobs(context.cli);
    if (jobs->active_jobs.load(std::memory_order_relaxed) >= cap) {
      const bool interrupted = co_await interrupted_during(interrupt, kCapacityRecheck);
      if (interrupted) break;
      continue;
    }

    // One snapshot serves both the claim and a later recovery, so that the recovery is told which
    // session was refused, not whichever is current by then.
    const context::AgentSession session = co_await context::snapshot_session(context.session);
    auto interrupt_wait = interrupt.wait();
    auto claim = try_claim(context, session);
    auto raced = co_await (std::move(interrupt_wait) || std::move(claim));
    if (raced.index() == 0) break;
    ClaimOutcome outcome = std::get<1>(std::move(raced));
    // Taking the mark out makes it count for this claim alone. With a 5 s interval, a claim
    // refused 1 s after a recovery backs off, and the next refusal finds no mark and may recover
    // again. A refusal 20 s after the recovery recovers at once.
    const auto last_recovery = std::exchange(recovered_at, std::nullopt);
    if (outcome.job) {
      co_await dispatch_job(std::move(*outcome.job), context, registry, jobs);
      continue;
    }
    // No job and no failure: the next claim needs no back-off, as the request already carries a
    // long-poll wait time.
    if (!outcome.failure) continue;
    const bool refused_again_soon =
        last_recovery && std::chrono::steady_clock::now() - *last_recovery < backoff_period;
    if (identity::is_node_session_rejection_error(outcome.failure) && !refused_again_soon) {
      const Recovery recovery = co_await recover_unless_interrupted(context, session, interrupt);
      if (recovery == Recovery::Interrupted) break;
      if (recovery == Recovery::Recovered) {
        recovered_at = std::chrono::steady_clock::now();
        continue;
      }
    }

    // Reached by failures other than a session rejection, by a rejection too soon after a
    // recovery, and by a failed recovery, whose own error is logged already; the error here is the
    // claim's.
    spdlog::warn(config::log_line("job claim long-poll failed", {{"error", config::format_error_detail(outcome.failure)}}));
    const auto delay = claim_backoff_delay(context.cli.poll_interval_secs, control_plane::wall_clock_subsec_nanos());
    const bool interrupted_in_backoff = co_await interrupted_during(interrupt, delay);
    if (interrupted_in_backoff) break;
  }
  // Every break above follows the interrupt. Jobs already dispatched have their own tasks; the
  // loop neither stops nor awaits them.
  spdlog::info("shutdown signal received");
}

}  // namespace zarn::supervisor
