#pragma once
// The audit's two models: the small worker model, which diagnoses failing checks or a failed CI
// run and may propose a patch and findings, and the larger reviewer model, which approves a
// change or asks for changes. Their prompts hold the request, the repository's manifest and the
// check results (every input capped); their replies, asked for as one strict JSON object, always
// turn into a usable triage or review through fixed fallbacks, so a model can never fail a job
// by the form of its answer. Only a failed generation is an error.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/rust_audit_request.hpp"
#include "core/models/rust_audit_result.hpp"

namespace zarn::rust_audit {

// The generation step the runtime lends the audit: one completion per call on the node's own
// backends. Implementations generate with the job's sampling parameters and output limit, keep
// the partial output out of the job's progress, and honour the job's stop signal: a generation it
// ends throws Error "generation stopped: {signal}". Used by one job task at a time.
class AuditModelGenerator {
 public:
  virtual ~AuditModelGenerator() = default;
  // The text that the model `model_id` generates for `prompt`, or the generation's error.
  virtual boost::asio::awaitable<std::string> generate(std::string model_id, std::string prompt) = 0;
};

// The worker's reply as the audit uses it.
struct RustWorkerTriage {
  std::string diagnosis;
  std::vector<models::RustAuditFinding> findings;
  std::string raw_output;            // the reply exactly as generated
  std::optional<std::string> patch;  // a unified diff
  float confidence = 0.5f;           // 0 to 1
  bool parsed_json = false;          // false: the plain-text fallback read it
  bool operator==(const RustWorkerTriage&) const = default;
};

// The repository's Cargo.toml under `sandbox_root`, cut for a prompt; empty when it is no
// readable regular UTF-8 file. Blocking: run it through RustAuditSandbox::off_thread.
std::string prompt_manifest(const std::filesystem::path& sandbox_root);

// `manifest` is what prompt_manifest read.
std::string build_rust_worker_prompt(const models::RustAuditExecutionRequest& request, std::string_view manifest,
                                     const std::vector<models::RustAuditCommandResult>& checks);
// `review_request` carries the diff the reviewer judges (the submitted diff and the repair patch).
std::string build_rust_reviewer_prompt(const models::RustAuditExecutionRequest& review_request,
                                       std::string_view manifest,
                                       const std::vector<models::RustAuditCommandResult>& checks);

// Each result as "{name} [{status}] {command}\n{log_excerpt}", one empty line between results.
std::string render_rust_check_context(const std::vector<models::RustAuditCommandResult>& checks);

// The JSON a reply holds: hidden reasoning removed, then the text as one JSON value (a code fence
// dropped), else the last embedded object that no other object holds (compact, keys sorted),
// else the trimmed text.
std::string normalize_rust_json_output(std::string_view reply);

// The reply as a triage: read as the JSON reply when it is one (confidence 0.5 when left out,
// limited to 0..1), else its first non-empty line as the diagnosis, the text from the first
// "diff --git " on as the patch, and confidence 0.4.
RustWorkerTriage parse_rust_worker_output(std::string_view reply);

// The reply as a review: approval "approve" only when it says exactly that, risk one of "low",
// "medium", "high", "critical" else "medium", the first line of the reply standing in for a
// blank summary; a reply that is no such JSON asks for changes at medium risk, confidence 0.4.
models::RustAuditReviewResult parse_rust_reviewer_output(std::string_view reply);

// The first line that is not blank, trimmed; "No diagnosis available." when there is none.
std::string first_nonempty_line(std::string_view text);

// One generation on the request's `worker_model` with the worker prompt, read as a triage.
boost::asio::awaitable<RustWorkerTriage> call_rust_worker_model(
    AuditModelGenerator& models, const models::RustAuditExecutionRequest& request, std::string manifest,
    const std::vector<models::RustAuditCommandResult>& checks);

// One generation on `reviewer_model` with the reviewer prompt, read as a review.
boost::asio::awaitable<models::RustAuditReviewResult> call_rust_reviewer_model(
    AuditModelGenerator& models, const models::RustAuditExecutionRequest& review_request, std::string manifest,
    const std::vector<models::RustAuditCommandResult>& checks);

}  // namespace zarn::rust_audit
