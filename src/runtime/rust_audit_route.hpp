#pragma once
// The road of a Rust audit job through the runtime: its input artifacts fetched into a copy of
// the request, the audit pipeline run with the node's own models as worker and reviewer, and the
// audit's result turned into the job's completion (its indented JSON as the output) or its stop
// or failure.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/models/job_claim.hpp"
#include "core/models/rust_audit_request.hpp"
#include "src/config/environment.hpp"
#include "src/execution/execution_outcome.hpp"
#include "src/execution/job_stop.hpp"
#include "src/execution/progress_channel.hpp"
#include "src/model_cache/model_source.hpp"
#include "src/runtime/llama_cli_runtime.hpp"
#include "src/rust_audit/artifact_transfer.hpp"
#include "src/rust_audit/model_calls.hpp"

namespace zarn::runtime {

// One audit job as the runtime's router hands it over.
struct RustAuditRoute {
  models::NodeJob job;
  ModelSource source;  // the job's resolved model, whose tokenizer counts the output
  std::uint32_t tokens_in = 0;
  models::RustAuditExecutionRequest request;
  execution::ProgressSender progress;
  execution::JobStopReceiver stop;
  // The control plane's artifact store for this job; none: the archive must come inline.
  std::optional<rust_audit::RustAuditTransferContext> transfer;
  // The worker and reviewer generations; outlives the call.
  rust_audit::AuditModelGenerator* models = nullptr;
  config::Environment env = config::Environment::process();
  // The sandboxes' folder unless ZARN_RUST_AUDIT_WORK_ROOT names another.
  std::filesystem::path default_work_root;
};

// A stop already set ends the job at once; otherwise the artifacts are fetched and the audit
// runs. Completed: the result's indented JSON as the output, its tokens counted under
// "rust_audit_completion", finish reason stop, the whole time elapsed. Every error is a Failed
// outcome classed from its text; never throws.
boost::asio::awaitable<execution::JobExecutionOutcome> execute_rust_audit_route(const LlamaCliRuntime& runtime,
                                                                                RustAuditRoute route);

}  // namespace zarn::runtime
