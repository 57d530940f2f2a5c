/*
 * Winds down the running jobs in two rounds, each a heartbeat followed by a timed wait on the
 * shared active-job count. The second round runs only if the first wait ends with jobs left, and
 * it begins by sending those jobs the stop signal. The code here only reads the count: it falls as
 * the job tasks end by themselves, so nothing here kills a job.
 */
#include "src/supervisor/shutdown.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <string>

#include "src/async/task.hpp"
#include "src/async/time.hpp"
#include "src/config/error_report.hpp"
#include "src/config/logging.hpp"
#include "src/heartbeat/shutdown_heartbeat.hpp"

namespace zarn::supervisor {

using context::AgentRuntimeContext;
using execution::JobStopSignal;
using context::RunningJobs;
using context::SharedJobState;

namespace {

namespace asio = boost::asio;

constexpr std::chrono::milliseconds kActiveJobsRecheck{250};

// A configured 0 still gives the jobs one second: 0 becomes 1 s, 30 stays 30 s.
std::chrono::nanoseconds grace_of(std::uint64_t seconds) {
  return async::saturating_seconds(std::max<std::uint64_t>(seconds, 1));
}

std::string count_text(const std::atomic<std::uint16_t>& count) {
  return std::to_string(count.load(std::memory_order_relaxed));
}

// A shutdown heartbeat whose failure is logged as `failure_message` and otherwise ignored.
asio::awaitable<void> publish_shutdown_heartbeat(const AgentRuntimeContext& context, const SharedJobState& jobs,
                                                 std::string_view failure_message) {
  // The failure comes back as a value, null on success, so a failed heartbeat cannot throw out of
  // the drain and skip the waits after it.
  const std::exception_ptr failure = co_await async::failure_of(heartbeat::send_heartbeat_once(context, jobs));
  if (failure) spdlog::warn(config::log_line(failure_message, {{"error", config::format_error_detail(failure)}}));
}

}  // namespace

asio::awaitable<bool> wait_for_active_jobs(std::chrono::nanoseconds grace, const std::atomic<std::uint16_t>& active_jobs) {
  const auto deadline = async::deadline_after(grace);
  for (;;) {
    // The clock is read before the count, so the pass that finds the deadline gone still takes one
    // last look, and that look decides the result. With a 1 s grace the looks come at about 0,
    // 250, 500, 750 and 1000 ms, and a job ending at 900 ms still counts as drained.
    const bool before_deadline = std::chrono::steady_clock::now() < deadline;
    const bool idle = active_jobs.load(std::memory_order_relaxed) == 0;
    if (!before_deadline || idle) co_return idle;
    co_await async::sleep_for(kActiveJobsRecheck);
  }
}

asio::awaitable<std::size_t> signal_all_running_jobs_for_shutdown(RunningJobs& running_jobs) {
  const auto signalled = co_await running_jobs.send_to_all(JobStopSignal::Shutdown);
  for (const Uuid& id : signalled) {
    spdlog::info(config::log_line("signaled local job cancellation during shutdown", {{"request_id", id.to_string()}}));
  }
  co_return signalled.size();
}

asio::awaitable<void> graceful_shutdown(const AgentRuntimeContext& context, SharedJobState& jobs) {
  // Set before the first heartbeat, which is built from this same job state.
  jobs.draining.store(true, std::memory_order_relaxed);
  spdlog::info(config::log_line("entering graceful shutdown drain", {{"inflight_jobs", count_text(jobs.active_jobs)}}));
  co_await publish_shutdown_heartbeat(context, jobs, "failed to publish shutdown drain heartbeat");

  const bool drained = co_await wait_for_active_jobs(grace_of(context.cli.shutdown_grace_secs), jobs.active_jobs);
  if (drained) {
    spdlog::info("all in-flight jobs finished during shutdown grace period");
    co_return;
  }

  // Sending the signal does not wait for the jobs to end, hence the second wait below.
  const std::size_t signalled = co_await signal_all_running_jobs_for_shutdown(jobs.running_jobs);
  spdlog::warn(config::log_line("shutdown grace expired; canceling in-flight jobs",
                                {{"inflight_jobs", count_text(jobs.active_jobs)},
                                 {"signaled_jobs", std::to_string(signalled)}}));
  co_await publish_shutdown_heartbeat(context, jobs, "failed to publish shutdown cancellation heartbeat");

  const bool exited = co_await wait_for_active_jobs(grace_of(context.cli.shutdown_cancel_grace_secs), jobs.active_jobs);
  if (exited) {
    spdlog::info("all in-flight jobs exited after shutdown cancellation");
  } else {
    spdlog::warn(config::log_line("shutdown cancel grace expired before all in-flight jobs exited",
                                  {{"remaining_jobs", count_text(jobs.active_jobs)}}));
  }
}

}  // namespace zarn::supervisor
