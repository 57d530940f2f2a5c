/*
 * Turns a running job's output updates into progress reports. The run loop waits for completion,
 * an update or a tick; an update is clamped and folded into a ProgressPicture, and a report sends
 * that picture together with process and host figures. An update arriving too soon after the last
 * report changes the picture alone, and a later update or tick carries it out. One coroutine owns
 * the picture and awaits one step at a time, so the picture needs no lock.
 */
#include "src/jobs/progress_reporter.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <variant>

#include "src/async/interval_ticker.hpp"
#include "src/async/task.hpp"
#include "src/async/time.hpp"
#include "src/config/error_report.hpp"
#include "src/config/logging.hpp"
#include "src/jobs/report_delivery.hpp"

namespace zarn::jobs {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using execution::GenerationProgressUpdate;

struct ProgressSettings {
  std::chrono::nanoseconds interval;
  std::chrono::nanoseconds min_update_interval;
  std::chrono::nanoseconds telemetry_lifetime;
};

ProgressSettings progress_settings(const config::Cli& cli) {
  // A configured 0 becomes one second for the tick interval and the telemetry lifetime. The update
  // spacing keeps its 0, which take_update reads as no spacing at all.
  return {.interval = async::saturating_seconds(std::max<std::uint64_t>(cli.progress_interval_secs, 1)),
          .min_update_interval = async::saturating_milliseconds(cli.progress_update_min_interval_ms),
          .telemetry_lifetime =
              async::saturating_seconds(std::max<std::uint64_t>(cli.progress_telemetry_cache_secs, 1))};
}

// What woke the reporter: the completion signal (its value; none: its sender is gone), a queued
// update or the channel's end, or a tick.
struct ProgressEvent {
  enum class Kind { Completion, Update, Tick } kind;
  std::optional<bool> completion;
};

asio::awaitable<ProgressEvent> next_progress_event(CompletionSignal::Receiver& completion,
                                                   execution::ProgressReceiver& progress,
                                                   async::IntervalTicker& ticker, bool updates_open) {
  // The channel's end also counts as ready, so once it is closed and drained it must be left out
  // of the wait, or the loop would wake at once over and over.
  if (updates_open) {
    auto changed = completion.changed();
    // This wait reports readiness and takes nothing out; take_update receives the update
    // afterwards, so an update whose wait loses the race stays queued.
    auto ready = progress.updates().wait_ready();
    auto tick = ticker.tick();
    // The `||` operator cancels the waits that lose. The index follows the order of the operands
    // (0 completion, 1 update, 2 tick), so reordering them means changing the checks below.
    auto first = co_await (std::move(changed) || std::move(ready) || std::move(tick));
    if (first.index() == 0) co_return ProgressEvent{ProgressEvent::Kind::Completion, std::get<0>(first)};
    co_return ProgressEvent{first.index() == 1 ? ProgressEvent::Kind::Update : ProgressEvent::Kind::Tick, {}};
  }
  auto changed = completion.changed();
  auto tick = ticker.tick();
  auto first = co_await (std::move(changed) || std::move(tick));
  if (first.index() == 0) co_return ProgressEvent{ProgressEvent::Kind::Completion, std::get<0>(first)};
  co_return ProgressEvent{ProgressEvent::Kind::Tick, {}};
}

// The running picture of the job's output, merged from the updates taken in.
struct ProgressPicture {
  // Raised before a report is built, so the first report carries 1.
  std::uint64_t progress_seq = 0;
  std::uint64_t output_bytes = 0;
  std::string output_hash_chain{execution::kEmptyOutputHashChain};
  // Chat output gathered since the last report body was built.
  std::optional<models::NodeChatProgressDelta> pending_delta;
  std::optional<bool> kv_cache_hit;
  std::optional<std::string> prefix_cache_key;
  std::optional<std::uint32_t> slot_id;
  // Empty until a first report has been tried, which lets the first update through without a
  // spacing check.
  std::optional<Clock::time_point> last_report;
  std::optional<CachedHostTelemetry> telemetry;

  // Hints are replaced only when the update brings one, so an earlier value survives later updates
  // without it. Bytes and hash chain are overwritten unconditionally and describe the same output,
  // so the update must have been clamped first.
  void take_in(GenerationProgressUpdate update) {
    merge_chat_progress_delta(pending_delta, std::move(update.chat_delta));
    if (update.kv_cache_hit) kv_cache_hit = update.kv_cache_hit;
    if (update.prefix_cache_key) prefix_cache_key = std::move(update.prefix_cache_key);
    if (update.slot_id) slot_id = update.slot_id;
    output_bytes = update.output_bytes;
    output_hash_chain = std::move(update.output_hash_chain);
  }
};

class ProgressReporter {
 public:
  ProgressReporter(JobReportContext report, context::SharedJobStateHandle jobs, CompletionSignal::Receiver completion,
                   execution::ProgressReceiver progress)
      : report_(std::move(report)),
        jobs_(std::move(jobs)),
        completion_(std::move(completion)),
        progress_(std::move(progress)),
        settings_(progress_settings(report_.agent.cli)),
        request_id_(report_.claimed.job.request_id.to_string()),
        meter_(telemetry::read_process_usage, ::getpid(), Clock::now()) {}

  asio::awaitable<void> run() {
    async::IntervalTicker ticker(co_await asio::this_coro::executor, settings_.interval);
    // Uses up the immediate first tick; otherwise a report would go out at the start, before an
    // interval had passed.
    co_await ticker.tick();
    bool updates_open = true;
    for (;;) {
      // A change of the completion signal may have been taken by a wait that lost its race.
      if (completion_.current() || completion_.is_closed()) co_return;
      const ProgressEvent event = co_await next_progress_event(completion_, progress_, ticker, updates_open);
      bool go_on = true;
      switch (event.kind) {
        case ProgressEvent::Kind::Completion:
          // A signal that changed but is still false keeps the loop going; true, or no value
          // because the sender is gone, ends it.
          go_on = event.completion.has_value() && !*event.completion;
          break;
        case ProgressEvent::Kind::Update:
          go_on = co_await take_update(updates_open);
          break;
        case ProgressEvent::Kind::Tick:
          // Completion may have turned true while the tick won the race; checking again keeps a
          // progress report from starting after it.
          if (completion_.current()) co_return;
          go_on = co_await report();
          break;
      }
      if (!go_on) co_return;
    }
  }

 private:
  // False when the reporter ends.
  asio::awaitable<bool> take_update(bool& updates_open) {
    std::optional<GenerationProgressUpdate> update = progress_.updates().try_receive();
    if (!update) {
      // Closed and empty: from now on only ticks and the completion signal are waited for.
      updates_open = !progress_.updates().is_closed_and_empty();
      co_return true;
    }
    // The update just taken is dropped here, since the job has already been signalled complete.
    if (completion_.current()) co_return false;
    // Kept for the log line, because the update is moved into the clamp.
    const std::uint64_t update_bytes = update->output_bytes;
    auto [used, clamped] = clamp_generation_progress_update(std::move(*update), picture_.output_bytes,
                                                            picture_.output_hash_chain);
    if (clamped) {
      spdlog::debug(config::log_line("stream cleaned output regressed; clamping progress report",
                                     {{"request_id", request_id_},
                                      {"previous_output_bytes", std::to_string(picture_.output_bytes)},
                                      {"regressed_output_bytes", std::to_string(update_bytes)}}));
    }
    picture_.take_in(std::move(used));
    const auto now = Clock::now();
    // With a spacing of 250 ms and a last report finished at 1000 ms, an update at 1100 ms is
    // merged and waits, while one at 1250 ms is reported.
    if (picture_.last_report && settings_.min_update_interval.count() != 0 &&
        now - *picture_.last_report < settings_.min_update_interval) {
      co_return true;
    }
    co_return co_await report();
  }

  // False when the report was stale and the reporter ends.
  asio::awaitable<bool> report() {
    // Stops at the maximum instead of wrapping to 0. The number is used up even when the report
    // fails, so the next one is higher.
    if (picture_.progress_seq != std::numeric_limits<std::uint64_t>::max()) ++picture_.progress_seq;
    // Runs only when the cached sample has expired, so the active-job count is as old as the
    // sample that carries it. Capturing `this` holds because the sample is awaited inside this
    // method.
    std::function<asio::awaitable<models::NodeHostTelemetry>()> sample = [this] {
      return report_.agent.runtime.host_telemetry(report_.agent.cli, active_jobs());
    };
    models::NodeHostTelemetry host =
        co_await cached_progress_host_telemetry(settings_.telemetry_lifetime, picture_.telemetry, std::move(sample));
    // Measured once per report: measuring also resets the baseline for the CPU share, so an extra
    // call would shorten the span the next share covers.
    const models::NodeProcessTelemetry process = meter_.measure(progress_.backend_process(), Clock::now());
    // The pending delta moves out into this body and is not put back if the report fails, whereas
    // bytes, hash chain and hints are copied and go out again with the next report.
    models::NodeJobProgressRequest body{.claim_id = report_.claimed.job.claim_id,
                                        .phase = models::NodeJobPhase::Running,
                                        .progress_seq = picture_.progress_seq,
                                        .output_bytes = picture_.output_bytes,
                                        .output_hash_chain = picture_.output_hash_chain,
                                        .process = process,
                                        .host = std::move(host),
                                        .kv_cache_hit = picture_.kv_cache_hit,
                                        .prefix_cache_key = picture_.prefix_cache_key,
                                        .slot_id = picture_.slot_id,
                                        .chat_delta = std::exchange(picture_.pending_delta, std::nullopt)};
    const std::exception_ptr failure = co_await async::failure_of(report_job_progress(report_, body));
    if (failure) {
      // A cancelled report must end the task rather than be logged and followed by another round.
      co_await async::throw_if_cancelled();
      spdlog::warn(config::log_line("job progress report failed",
                                    {{"request_id", request_id_}, {"error", config::format_error_detail(failure)}}));
      // Other failures fall through: the loop goes on, and the time set below spaces the next
      // update as after a success.
      if (is_stale_job_report_error(JobReportOperation::Progress, failure)) co_return false;
    }
    // Taken after the report and its retries, so the spacing runs from the end of one report to
    // the next.
    picture_.last_report = Clock::now();
    co_return true;
  }

  std::uint16_t active_jobs() const {
    // Relaxed order is enough for a figure that guards no other data. Without shared state the
    // count is 1, this job itself.
    return jobs_ ? jobs_->active_jobs.load(std::memory_order_relaxed) : std::uint16_t{1};
  }

  // Must stay declared before `settings_` and `request_id_`: members are initialised in
  // declaration order, and both are computed from it.
  JobReportContext report_;
  context::SharedJobStateHandle jobs_;
  CompletionSignal::Receiver completion_;
  execution::ProgressReceiver progress_;
  ProgressSettings settings_;
  std::string request_id_;
  JobProcessMeter meter_;
  ProgressPicture picture_;
};

}  // namespace

asio::awaitable<void> progress_report_loop(JobReportContext report, context::SharedJobStateHandle jobs,
                                           CompletionSignal::Receiver completion, execution::ProgressReceiver progress) {
  // The loop's arguments come by value and end up in this local, so the coroutine frame owns what
  // the reporter uses until run() ends.
  ProgressReporter reporter(std::move(report), std::move(jobs), std::move(completion), std::move(progress));
  co_await reporter.run();
}

void merge_chat_progress_delta(std::optional<models::NodeChatProgressDelta>& pending,
                               std::optional<models::NodeChatProgressDelta> next) {
  if (!next) return;
  // Created even when `next` has no role, content or calls, so a present but empty delta still
  // leaves one pending.
  if (!pending) pending.emplace();
  if (!pending->role) pending->role = next->role;
  // Empty content is skipped, so content stays absent until there is text; "Hel" and then "lo"
  // give "Hello".
  if (next->content && !next->content->empty()) {
    if (pending->content) {
      pending->content->append(*next->content);
    } else {
      pending->content = std::move(next->content);
    }
  }
  for (auto& call : next->tool_calls) pending->tool_calls.push_back(std::move(call));
}

std::pair<GenerationProgressUpdate, bool> clamp_generation_progress_update(GenerationProgressUpdate update,
                                                                           std::uint64_t known_output_bytes,
                                                                           const std::string& known_hash_chain) {
  // With 120 bytes known, an update of 100 is raised to 120 with the known chain and no delta; one
  // of exactly 120 passes as it is. The reported byte count therefore never falls.
  if (update.output_bytes >= known_output_bytes) return {std::move(update), false};
  update.output_bytes = known_output_bytes;
  update.output_hash_chain = known_hash_chain;
  update.chat_delta.reset();
  return {std::move(update), true};
}

asio::awaitable<models::NodeHostTelemetry> cached_progress_host_telemetry(
    std::chrono::nanoseconds lifetime, std::optional<CachedHostTelemetry>& cache,
    std::function<asio::awaitable<models::NodeHostTelemetry>()> sample) {
  // Age counts from the end of sampling, and a sample exactly `lifetime` old is taken anew. If
  // sampling throws, the old entry stays in the cache.
  if (cache && Clock::now() - cache->taken < lifetime) co_return cache->telemetry;
  models::NodeHostTelemetry fresh = co_await sample();
  cache = CachedHostTelemetry{Clock::now(), fresh};
  co_return fresh;
}

JobProcessMeter::JobProcessMeter(Reader reader, pid_t agent, Clock::time_point start)
    : reader_(std::move(reader)), agent_(agent), last_time_(start) {
  // Reads through the member because the parameter has already been moved from. When the reading
  // fails the base stays 0.
  if (const auto usage = reader_(agent_)) agent_base_cpu_ms_ = usage->cpu_time_ms;
}

// Example: the agent's base is 1000 ms. A first call reads the agent at 1300 and a new child at
// 5000, giving 300 ms. A call 1000 ms later reads 1500 and 5600, giving 500 + 600 = 1100 ms in
// total, 800 ms of it new, so 80 percent.
models::NodeProcessTelemetry JobProcessMeter::measure(std::optional<pid_t> child, Clock::time_point now) {
  std::uint64_t rss = 0;
  std::uint64_t agent_cpu = 0;
  if (const auto usage = reader_(agent_)) {
    rss += usage->rss_bytes;
    // Subtracting the smaller value keeps the unsigned result at 0 when a reading lies below the
    // base; the child's figure and the share below do the same.
    agent_cpu = usage->cpu_time_ms - std::min(usage->cpu_time_ms, agent_base_cpu_ms_);
  }
  // When the child is gone or replaced, its time moves to the retired sum so the total does not
  // drop, and the reset gives the next process a base of its own.
  if (child_ && (!child || *child != child_->pid)) {
    retired_children_cpu_ms_ += child_->used_cpu_ms;
    child_.reset();
  }
  if (child) {
    // If the child cannot be read, its last known CPU time still counts below, but its memory is
    // left out.
    if (const auto usage = reader_(*child)) {
      // A child is measured from when the job first saw it: a resident server serves other jobs too.
      if (!child_) child_ = Child{.pid = *child, .base_cpu_ms = usage->cpu_time_ms};
      child_->used_cpu_ms = usage->cpu_time_ms - std::min(usage->cpu_time_ms, child_->base_cpu_ms);
      rss += usage->rss_bytes;
    }
  }
  const std::uint64_t cpu = agent_cpu + retired_children_cpu_ms_ + (child_ ? child_->used_cpu_ms : 0);
  const auto wall_ms = std::chrono::duration<double, std::milli>(now - last_time_).count();
  const double used_ms = static_cast<double>(cpu - std::min(cpu, last_cpu_ms_));
  // The zero check avoids a division when no time has passed. The share may exceed 100: 1600 ms of
  // CPU in 800 ms gives 200.
  const float percent = wall_ms > 0 ? static_cast<float>(used_ms / wall_ms * 100.0) : 0.0f;
  last_cpu_ms_ = cpu;
  last_time_ = now;
  return {.cpu_time_ms = cpu, .cpu_percent = percent, .rss_bytes = rss};
}

}  // namespace zarn::jobs
