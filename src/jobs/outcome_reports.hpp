#pragma once
// The work around a completed job's `complete` report: the upload of a Rust audit's result
// artifacts before it, and the signed usage receipt after it. (The report bodies of the other
// endings are built by the job flow; every report goes through report_delivery.hpp.)

#include <boost/asio/awaitable.hpp>

#include "core/models/job_reports.hpp"
#include "core/models/rust_audit_result.hpp"
#include "core/models/usage_receipt.hpp"
#include "core/types/utc_time.hpp"
#include "src/jobs/report_delivery.hpp"

namespace zarn::jobs {

// The receipt of a completed job: a new id, the job's request id and model (as the execution
// model too), the completion's figures, success, completed at `completed_at`; not yet signed.
models::NodeUsageReceipt build_usage_receipt(const models::NodeJob& job,
                                             const models::NodeJobCompletionRequest& completion, UtcTime completed_at);

// Builds the receipt (its time taken now), sends the `complete` report and then the receipt. A
// failed report ends the call with its error and no receipt; a stale answer counts as delivered.
boost::asio::awaitable<void> complete_job(const JobReportContext& context,
                                          const models::NodeJobCompletionRequest& completion);

// Signs the receipt with the job's reporting session and POSTs it once (the client fails over
// between endpoints; nothing is retried). Never fails the job: any failure, a session id that
// is no UUID included, is logged as a warning.
boost::asio::awaitable<void> submit_usage_receipt(const JobReportContext& context, models::NodeUsageReceipt receipt);

// Takes the payloads out of the result and uploads each under its id (in one piece, or in
// parts with a manifest beyond 512 KiB), all signed with the session chosen once; each uploaded
// id is added to `artifacts` unless already there. The first invalid id or failed upload ends
// the call with its error; what was uploaded stays uploaded.
boost::asio::awaitable<void> upload_rust_audit_result_artifacts(const JobReportContext& context,
                                                                models::RustAuditExecutionResult& result);

}  // namespace zarn::jobs
