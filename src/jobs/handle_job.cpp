#include "src/jobs/handle_job.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <optional>
#include <string>

#include "src/async/time.hpp"
#include "src/config/logging.hpp"

namespace zarn::jobs {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using execution::JobStopSignal;

// The first deadline the control plane set on the job: once it passes unreported, the control
// plane takes the job back.
std::optional<UtcTime> first_deadline(const models::NodeJob& job) {
  std::optional<UtcTime> first;
  for (const auto& deadline : {job.prepare_deadline_at, job.first_progress_deadline_at, job.stall_deadline_at,
                               job.absolute_runtime_deadline_at}) {
    if (deadline && (!first || *deadline < *first)) first = deadline;
  }
  return first;
}

// Why the job was let go: the stop value, or "stop channel closed".
asio::awaitable<std::string> wait_for_stop(execution::JobStopReceiver& stop) {
  for (;;) {
    const std::optional<JobStopSignal> signal = co_await stop.changed();
    if (!signal) co_return "stop channel closed";
    if (*signal != JobStopSignal::Continue) co_return std::string(variant_name(*signal));
  }
}

asio::awaitable<std::string> wait_for_deadline(UtcTime deadline) {
  co_await async::sleep_for(deadline - UtcTime::now());
  co_return "deadline passed";
}

}  // namespace

asio::awaitable<void> handle_job(context::ClaimedJob claimed, context::AgentRuntimeContext,
                                 execution::JobStopReceiver stop,
                                 std::shared_ptr<status::AgentDiagnosticsRegistry>) {
  const std::string request_id = claimed.job.request_id.to_string();
  spdlog::error(config::log_line("no job runner in this build; leaving the claimed job for the control plane to reclaim",
                                 {{"request_id", request_id}, {"model", claimed.job.model}}));
  std::string reason;
  if (const auto deadline = first_deadline(claimed.job)) {
    auto outcome = co_await (wait_for_stop(stop) || wait_for_deadline(*deadline));
    reason = std::visit([](std::string& text) { return std::move(text); }, outcome);
  } else {
    reason = co_await wait_for_stop(stop);
  }
  spdlog::info(config::log_line("released unrun claimed job", {{"request_id", request_id}, {"reason", reason}}));
}

}  // namespace zarn::jobs
