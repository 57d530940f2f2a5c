/*
 * Surrounds a job's `complete` report with its neighbours: result artifacts go up beforehand, a
 * signed usage receipt follows. Both the upload and the receipt resolve a session from the agent's
 * current one and the one the job was claimed with, then sign with that session's secret. Errors
 * from the upload or the report reach the caller; a receipt error stops in submit_usage_receipt,
 * which lets cancellation through.
 */
#include "src/jobs/outcome_reports.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "src/async/task.hpp"
#include "src/config/error_report.hpp"
#include "src/config/logging.hpp"
#include "src/context/shared_session.hpp"
#include "src/control_plane/node_paths.hpp"
#include "src/control_plane/signing.hpp"
#include "src/rust_audit/artifact_transfer.hpp"

namespace zarn::jobs {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> post_usage_receipt(const JobReportContext& context, models::NodeUsageReceipt receipt) {
  const zarn::context::AgentSession session =
      co_await zarn::context::resolve_job_session(context.agent.session, context.claimed.session);
  // The path takes the id as text but signing needs a Uuid, so a malformed id throws here, before
  // anything is signed or sent.
  const std::optional<Uuid> node_id = Uuid::parse(session.node_id);
  if (!node_id) {
    throw Error::wrap(std::make_exception_ptr(Error(fmt::format("'{}' is not a UUID", session.node_id))),
                      "stored node session id is not a valid UUID");
  }
  // Signed once the other fields are filled in; the receipt then moves straight into the request,
  // so nothing changes between signing and sending.
  receipt.signature = control_plane::sign_node_usage_receipt(session.node_secret, *node_id, receipt);
  const models::NodeUsageReceiptSubmitRequest request{.receipts = {std::move(receipt)}};
  std::string path = control_plane::node_api_path(session.node_id, "usage-receipts");
  // The answer is decoded so that a garbled one is noticed, and not looked at further.
  co_await control_plane::post_json<models::NodeUsageReceiptSubmitResponse>(
      context.agent.http_client, context.agent.control_plane_pool, std::move(path), request, session.node_secret);
}

}  // namespace

models::NodeUsageReceipt build_usage_receipt(const models::NodeJob& job,
                                             const models::NodeJobCompletionRequest& completion, UtcTime completed_at) {
  // The id is random per call: two receipts built for one job differ in `receipt_id` and share
  // `request_id`.
  return {.receipt_id = Uuid::random_v4(),
          .request_id = job.request_id,
          .model = job.model,
          .execution_model = job.model,
          .tokens_in = completion.tokens_in,
          .tokens_out = completion.tokens_out,
          .duration_ms = completion.duration_ms,
          .success = true,
          .completed_at = completed_at};
}

asio::awaitable<void> complete_job(const JobReportContext& context, const models::NodeJobCompletionRequest& completion) {
  // Built before the report is sent, so the time spent on report retries does not move
  // `completed_at` later.
  models::NodeUsageReceipt receipt = build_usage_receipt(context.claimed.job, completion, UtcTime::now());
  co_await post_job_update_with_retries(context, JobReportOperation::Complete, completion);
  co_await submit_usage_receipt(context, std::move(receipt));
}

asio::awaitable<void> submit_usage_receipt(const JobReportContext& context, models::NodeUsageReceipt receipt) {
  // The error is held as a value because C++ forbids co_await inside a catch handler, and the
  // cancellation check below has to be awaited.
  const std::exception_ptr failure = co_await async::failure_of(post_usage_receipt(context, std::move(receipt)));
  if (!failure) co_return;
  // Cancellation can surface as a failure too; it has to go on to the caller instead of ending as
  // a logged warning.
  co_await async::throw_if_cancelled();
  spdlog::warn(config::log_line("failed to submit post-completion usage receipt",
                                {{"error", config::format_error_detail(failure)}}));
}

asio::awaitable<void> upload_rust_audit_result_artifacts(const JobReportContext& context,
                                                         models::RustAuditExecutionResult& result) {
  // Emptied up front, so the payloads are gone from the result even when an upload throws, and a
  // second call with the same result returns at once.
  std::map<std::string, std::string> payloads = std::exchange(result.artifact_payloads, {});
  if (payloads.empty()) co_return;
  const zarn::context::AgentSession session =
      co_await zarn::context::resolve_job_session(context.agent.session, context.claimed.session);
  const rust_audit::ArtifactSession signer{.node_id = session.node_id, .node_secret = session.node_secret};
  // `job_session` hands back a copy of the signer chosen above, so a transfer that asks again
  // midway gets the same identity.
  const rust_audit::RustAuditTransferContext transfer{.client = context.agent.http_client,
                                                      .pool = context.agent.control_plane_pool,
                                                      .job_id = context.claimed.job.request_id,
                                                      .job_session = [signer] { return signer; }};
  for (auto& [id, text] : payloads) {
    rust_audit::validate_rust_artifact_id(id);
    co_await rust_audit::upload_rust_audit_result_artifact_payload(transfer, signer, id, std::move(text));
    // Reached after the upload has returned, so an id whose upload failed is not added here.
    if (std::ranges::find(result.artifacts, id) == result.artifacts.end()) result.artifacts.push_back(id);
  }
}

}  // namespace zarn::jobs
