#pragma once
// The progress reporter: one task per running job that posts `progress` reports, on every tick
// of the progress interval and, within a minimum spacing, soon after new output, until the job
// runner signals completion.
//
//   start ── first tick (at once, no report) ──> wait for the first of:
//     completion signal: true or sender gone ─────────────────────────> end
//     progress update: clamp, merge delta, remember hints ── gate ───> report, or keep for later
//     interval tick ─────────────────────────────────────────────────> report
//   a report that fails as stale ───────────────────────────────────> end
//
// Reports go out one at a time; while one (with its retries) is in flight updates wait in the
// channel and missed ticks are skipped. Everything here is private to the reporter's task.

#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/models/host_telemetry.hpp"
#include "core/models/job_reports.hpp"
#include "src/async/watch.hpp"
#include "src/context/job_state.hpp"
#include "src/execution/progress_channel.hpp"
#include "src/jobs/report_delivery.hpp"
#include "src/telemetry/process_usage.hpp"

namespace zarn::jobs {

using CompletionSignal = async::Watch<bool>;

// Runs until the completion signal turns true or loses its sender, or a report is stale.
// `jobs` gives the active-job count that host-telemetry samples carry.
boost::asio::awaitable<void> progress_report_loop(JobReportContext report, context::SharedJobStateHandle jobs,
                                                  CompletionSignal::Receiver completion,
                                                  execution::ProgressReceiver progress);

// Adds `next` to the pending delta: the first role seen stays, non-empty content is appended,
// tool-call deltas are appended in order. An absent `next` changes nothing.
void merge_chat_progress_delta(std::optional<models::NodeChatProgressDelta>& pending,
                               std::optional<models::NodeChatProgressDelta> next);

// An update whose output shrank below what is known keeps the known bytes and hash chain and
// loses its delta (the cache hints stay); `second` says it was clamped. Others pass unchanged.
std::pair<execution::GenerationProgressUpdate, bool> clamp_generation_progress_update(
    execution::GenerationProgressUpdate update, std::uint64_t known_output_bytes, const std::string& known_hash_chain);

// One host-telemetry sample and when its sampling finished.
struct CachedHostTelemetry {
  std::chrono::steady_clock::time_point taken;
  models::NodeHostTelemetry telemetry;
};

// A copy of the cached sample while it is younger than `lifetime`; otherwise a new sample from
// `sample`, stored in the cache.
boost::asio::awaitable<models::NodeHostTelemetry> cached_progress_host_telemetry(
    std::chrono::nanoseconds lifetime, std::optional<CachedHostTelemetry>& cache,
    std::function<boost::asio::awaitable<models::NodeHostTelemetry>()> sample);

// The `process` figures of progress reports: the CPU time used since the job's reporter started
// by the agent and by the children that generated for the job, the CPU share of that time since
// the previous measurement (100 = one core), and the resident memory of the agent plus the
// current child. Not thread-safe: it belongs to the reporter's task.
class JobProcessMeter {
 public:
  using Reader = std::function<std::optional<telemetry::ProcessUsage>(pid_t)>;

  JobProcessMeter(Reader reader, pid_t agent, std::chrono::steady_clock::time_point start);

  models::NodeProcessTelemetry measure(std::optional<pid_t> child, std::chrono::steady_clock::time_point now);

 private:
  struct Child {
    pid_t pid;
    std::uint64_t base_cpu_ms;
    std::uint64_t used_cpu_ms = 0;
  };

  Reader reader_;
  pid_t agent_;
  std::uint64_t agent_base_cpu_ms_ = 0;
  std::uint64_t retired_children_cpu_ms_ = 0;  // children that generated for the job earlier
  std::optional<Child> child_;
  std::uint64_t last_cpu_ms_ = 0;
  std::chrono::steady_clock::time_point last_time_;
};

}  // namespace zarn::jobs
