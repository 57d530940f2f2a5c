/*
 * Sends a job's reports to the control plane and decides after each failed attempt whether to try
 * again, give up or count the report as delivered. The small functions at the end turn their body
 * into JSON once, through the header's templates, and deliver_job_report posts that same text on
 * each attempt. A failure is held as an exception pointer and judged in a fixed order:
 * cancellation, session rejection, staleness, attempt limit. Nothing is kept between calls; the
 * attempt count lives in the coroutine.
 */
#include "src/jobs/report_delivery.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>

#include "src/async/task.hpp"
#include "src/async/time.hpp"
#include "src/config/error_report.hpp"
#include "src/config/logging.hpp"
#include "src/context/shared_session.hpp"
#include "src/control_plane/agent_error.hpp"
#include "src/control_plane/cooldown.hpp"
#include "src/control_plane/node_paths.hpp"
#include "src/execution/execution_failure.hpp"
#include "src/identity/session_recovery.hpp"

namespace zarn::jobs {
namespace {

namespace asio = boost::asio;

// Status and text must both match for a rule to apply; body_text may stand anywhere in the
// answer's body, with the same letter case.
struct StaleAnswerRule {
  std::uint16_t status;
  std::string_view body_text;
  bool progress_only;
};

// The order of the rows has no effect, since one match is enough. The deadline row covers progress
// only, so the same 409 on a complete report is not stale and is retried like other errors.
constexpr StaleAnswerRule kStaleAnswerRules[] = {
    {409, "request is not in a running state", false},
    {409, "request has already", false},
    {409, "expired absolute runtime deadline", true},
    {404, "request not found", false},
    {401, "request is not assigned to this node", false},
    {401, "claim_id does not match", false},
};

// Outcome reports whose stale answer means the control plane has already moved the request on.
bool stale_answer_counts_as_delivered(JobReportOperation operation) {
  return operation == JobReportOperation::Complete || operation == JobReportOperation::Fail ||
         operation == JobReportOperation::Cancel;
}

struct ReportRetryPolicy {
  std::uint32_t max_attempts;
  std::chrono::nanoseconds base_delay;
  std::chrono::nanoseconds max_delay;
};

ReportRetryPolicy report_retry_policy(const config::Cli& cli) {
  // The lower bounds keep the loop meaningful for odd settings: attempts 0, base 0 and maximum 0
  // give one attempt and delays of 1 s, and base 30 with maximum 10 raises the maximum to 30.
  const std::uint64_t base_secs = std::max<std::uint64_t>(cli.job_report_retry_base_delay_secs, 1);
  return {.max_attempts = std::max<std::uint32_t>(cli.job_report_max_attempts, 1),
          .base_delay = async::saturating_seconds(base_secs),
          .max_delay = async::saturating_seconds(std::max(cli.job_report_retry_max_delay_secs, base_secs))};
}

}  // namespace

std::string_view operation_name(JobReportOperation operation) noexcept {
  switch (operation) {
    case JobReportOperation::Prepare:
      return "prepare";
    case JobReportOperation::Progress:
      return "progress";
    case JobReportOperation::Complete:
      return "complete";
    case JobReportOperation::Fail:
      return "fail";
    case JobReportOperation::Cancel:
      return "cancel";
  }
  // Reached only by a value outside the enumerators.
  return "progress";
}

bool is_stale_job_report_error(JobReportOperation operation, const std::exception& error) {
  const auto* answer = find_cause<control_plane::AgentError>(error);
  if (answer == nullptr) return false;
  return std::ranges::any_of(kStaleAnswerRules, [&](const StaleAnswerRule& rule) {
    return answer->status() == rule.status && (!rule.progress_only || operation == JobReportOperation::Progress) &&
           answer->body().find(rule.body_text) != std::string::npos;
  });
}

bool is_stale_job_report_error(JobReportOperation operation, const std::exception_ptr& error) {
  // The lambda passes a std::exception, which selects the overload above, so this does not call
  // itself.
  return with_caught_exception(
      error, [operation](const std::exception& caught) { return is_stale_job_report_error(operation, caught); },
      false);
}

models::NodeJobFailureRequest node_failure_request_for_execution_failure(const config::Cli& cli,
                                                                         const models::NodeJob& job,
                                                                         const models::JobExecutionFailure& failure) {
  // The claim id ties the report to this claim. Both fault fields come from the same failure
  // class, so they cannot disagree.
  return {.claim_id = job.claim_id,
          .error = execution::bounded_failure_message(cli, failure.message),
          .local_fault = models::is_local_failure_class(failure.failure_class),
          .failure_class = failure.failure_class};
}

asio::awaitable<void> deliver_job_report(const JobReportContext& context, JobReportOperation operation,
                                         std::string body,
                                         std::function<void(const control_plane::HttpResponse&)> accept) {
  const zarn::context::AgentRuntimeContext& agent = context.agent;
  const ReportRetryPolicy policy = report_retry_policy(agent.cli);
  const std::string request_id = context.claimed.job.request_id.to_string();
  const std::string tail = fmt::format("jobs/{}/{}", request_id, operation_name(operation));
  // No loop condition: the only ways out are co_return and an exception. With max_attempts 3,
  // failures 1 and 2 are followed by a wait and failure 3 is rethrown. The session is resolved
  // outside the try block, so an error there ends the delivery without a retry.
  for (std::uint32_t attempt = 1;; ++attempt) {
    // Chosen afresh per attempt, so that a secret rotated meanwhile signs the next one.
    const zarn::context::AgentSession session =
        co_await zarn::context::resolve_job_session(agent.session, context.claimed.session);
    // Rebuilt on each pass because the node id comes from the session just chosen. That is why the
    // path may be moved into the call, while the body is passed unmoved: the next attempt needs it
    // again.
    std::string path = control_plane::node_api_path(session.node_id, tail);
    std::exception_ptr failure;
    try {
      const control_plane::HttpResponse response = co_await control_plane::post_with_failover(
          agent.http_client, agent.control_plane_pool, std::move(path), body, session.node_secret);
      // Inside the try block, so that an answer which accept rejects by throwing counts as a
      // failed attempt.
      if (accept) accept(response);
    } catch (...) {
      // C++ does not allow co_await in a catch handler, so the error is carried out of it and
      // handled below, where the cancellation check and the wait can suspend.
      failure = std::current_exception();
    }
    if (!failure) co_return;
    // Comes before the error is judged, so that a cancelled delivery ends here and is not logged
    // and retried as a failed post.
    co_await async::throw_if_cancelled();

    // Tested before staleness: an error that fits both is treated as a session rejection, and even
    // a complete report is then not dropped.
    if (identity::is_node_session_rejection_error(failure)) std::rethrow_exception(failure);
    if (is_stale_job_report_error(operation, failure)) {
      // Only the plain form may return without an accepted answer. The JSON form dereferences the
      // reply that accept fills in, so a quiet return would leave it reading an empty optional.
      if (!accept && stale_answer_counts_as_delivered(operation)) {
        spdlog::warn(config::log_line("job report became stale after request rollover; dropping local report",
                                      {{"request_id", request_id},
                                       {"operation", operation_name(operation)},
                                       {"error", config::format_error_detail(failure)}}));
        co_return;
      }
      std::rethrow_exception(failure);
    }
    if (attempt >= policy.max_attempts) std::rethrow_exception(failure);

    const auto delay = control_plane::failure_cooldown(policy.base_delay, policy.max_delay, attempt);
    // Converted to fractional seconds for the log: 1500000000 ns is written as 1.5.
    const std::string delay_secs = fmt::format("{}", std::chrono::duration<double>(delay).count());
    spdlog::warn(config::log_line("job report failed; retrying",
                                  {{"request_id", request_id},
                                   {"operation", operation_name(operation)},
                                   {"attempt", std::to_string(attempt)},
                                   {"max_attempts", std::to_string(policy.max_attempts)},
                                   {"retry_delay_secs", delay_secs},
                                   {"error", config::format_error_detail(failure)}}));
    if (context.retry_wait) {
      co_await context.retry_wait(delay);
    } else {
      co_await async::sleep_for(delay);
    }
  }
}

asio::awaitable<models::NodeJobPrepareResponse> prepare_job(const JobReportContext& context, std::uint32_t tokens_in) {
  const models::NodeJobPrepareRequest body{.claim_id = context.claimed.job.claim_id, .tokens_in = tokens_in};
  co_return co_await post_job_update_json_with_retries<models::NodeJobPrepareResponse>(
      context, JobReportOperation::Prepare, body);
}

// Asio coroutines start only when awaited, and body is held by reference, so it must still exist
// then. It is serialized once at that point; later attempts do not read it.
asio::awaitable<void> report_job_progress(const JobReportContext& context, const models::NodeJobProgressRequest& body) {
  co_await post_job_update_with_retries(context, JobReportOperation::Progress, body);
}

// Taking body by value keeps it in the coroutine, so a temporary may be passed even if the
// awaitable is run later. The context is still a reference.
asio::awaitable<void> fail_job(const JobReportContext& context, models::NodeJobFailureRequest body) {
  co_await post_job_update_with_retries(context, JobReportOperation::Fail, body);
}

}  // namespace zarn::jobs
