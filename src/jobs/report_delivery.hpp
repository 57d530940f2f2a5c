#pragma once
// Job report delivery: every report the node makes on a claimed job (prepare, progress,
// complete, fail, cancel) is a signed POST to "/v1/nodes/{node}/jobs/{request}/{operation}",
// tried up to `job_report_max_attempts` times with the shared jittered back-off in between.
//
//   attempt n ──ok──> delivered (the JSON form decodes the answer; a decode failure is retried)
//      │ error
//      ├─ session rejection ───────────────────────> error at once, no log line
//      ├─ stale, complete/fail/cancel (plain form) ─> warning, dropped, counts as delivered
//      ├─ stale, anything else ────────────────────> error at once
//      ├─ n = max attempts ────────────────────────> the last attempt's error
//      └─ otherwise ─> warning, wait failure_cooldown(base, max, n), attempt n + 1
//
// A stale answer to an outcome report is dropped on the last attempt too: the control plane has
// moved the request on, so repeating or failing the report changes nothing. The waits are plain
// timers: neither the job's stop signal nor the agent's shutdown cuts them short.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/models/job_failure.hpp"
#include "core/models/job_reports.hpp"
#include "core/wire/codec.hpp"
#include "src/context/agent_context.hpp"
#include "src/context/job_state.hpp"
#include "src/control_plane/requests.hpp"

namespace zarn::jobs {

enum class JobReportOperation : std::uint8_t { Prepare, Progress, Complete, Fail, Cancel };

// How the loop waits between attempts: a plain timer unless a test records the delays instead.
using ReportRetryWait = std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)>;

// What every report on one job is sent with: the agent context (configuration, HTTP client,
// control-plane pool, shared session) and the claimed job, whose claim session takes part in
// choosing each attempt's session. Copies are independent and share the agent's handles.
struct JobReportContext {
  context::AgentRuntimeContext agent;
  context::ClaimedJob claimed;
  ReportRetryWait retry_wait;  // empty: async::sleep_for
};

// The operation's name: the last path segment and the `operation` field of log lines.
std::string_view operation_name(JobReportOperation operation) noexcept;

// Whether `error` says that the report is stale: the job's request rolled over to another claim
// or is no longer running. Only control-plane answers can be stale (status and body rule below);
// transport and decode failures never are.
//   409 "request is not in a running state", "request has already", and for progress only
//       "expired absolute runtime deadline"; 404 "request not found"; 401 "request is not
//       assigned to this node", "claim_id does not match".
bool is_stale_job_report_error(JobReportOperation operation, const std::exception& error);
bool is_stale_job_report_error(JobReportOperation operation, const std::exception_ptr& error);

// The fail report's body for a failure: the message bounded as every failure text, `local_fault`
// from the class, the class always present. The raw output never goes into a report.
models::NodeJobFailureRequest node_failure_request_for_execution_failure(const config::Cli& cli,
                                                                         const models::NodeJob& job,
                                                                         const models::JobExecutionFailure& failure);

// The delivery loop behind both forms. `accept` sees each 2xx answer and may throw to fail that
// attempt (the JSON form decodes there); empty for the plain form. Throws the error that ended
// the delivery. `context` must outlive the call.
boost::asio::awaitable<void> deliver_job_report(const JobReportContext& context, JobReportOperation operation,
                                                std::string body,
                                                std::function<void(const control_plane::HttpResponse&)> accept);

// The plain form: the answer's body is not read.
template <class Body>
boost::asio::awaitable<void> post_job_update_with_retries(const JobReportContext& context,
                                                          JobReportOperation operation, const Body& body) {
  std::string text = wire::to_json(body);
  co_await deliver_job_report(context, operation, std::move(text), {});
}

// The JSON form: the accepted answer decoded as `Reply`.
template <class Reply, class Body>
boost::asio::awaitable<Reply> post_job_update_json_with_retries(const JobReportContext& context,
                                                                JobReportOperation operation, const Body& body) {
  std::optional<Reply> reply;
  std::string text = wire::to_json(body);
  std::function<void(const control_plane::HttpResponse&)> decode = [&reply](const control_plane::HttpResponse& response) {
    reply = control_plane::decode_json_response<Reply>(response);
  };
  co_await deliver_job_report(context, operation, std::move(text), std::move(decode));
  co_return std::move(*reply);
}

// The `prepare` report of the job with this input token count, and the control plane's answer.
boost::asio::awaitable<models::NodeJobPrepareResponse> prepare_job(const JobReportContext& context,
                                                                   std::uint32_t tokens_in);
boost::asio::awaitable<void> report_job_progress(const JobReportContext& context,
                                                 const models::NodeJobProgressRequest& body);
boost::asio::awaitable<void> fail_job(const JobReportContext& context, models::NodeJobFailureRequest body);

}  // namespace zarn::jobs
