#pragma once
// Job preparation: a claimed job made ready on the node before its `prepare` report. With its
// model resolved (see LlamaCliRuntime::resolve_model_source_in_use), the payload is turned into
// a PreparedJob (the rendered prompt, the embedding inputs, a copy of the audit or OpenClaw
// request) and the input token count settled: the job's own count, else the estimate it allows,
// else the model's tokenizer (or its estimate).

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/models/job_claim.hpp"
#include "core/models/rust_audit_request.hpp"
#include "src/execution/prepared_job.hpp"
#include "src/runtime/llama_cli_runtime.hpp"

namespace zarn::jobs {

// The PreparedJob of `job`, whose model resolved to `source`. Rendering and counting fall back
// on their own and never fail.
boost::asio::awaitable<execution::PreparedJob> prepare_job(const runtime::LlamaCliRuntime& runtime,
                                                           const models::NodeJob& job, model_cache::ModelSource source);

// The requested embedding length clamped to 8..1536; 256 when none is asked for.
std::size_t clamp_embedding_dimensions(std::optional<std::uint64_t> requested) noexcept;

// What an audit job's input is counted as: "rust audit {endpoint}", "checks={a,b}",
// "diff_bytes={n}" and "ci_log_bytes={n}", one per line.
std::string rust_audit_counting_text(const models::RustAuditExecutionRequest& request);

// The token count the job settles itself: its `prompt_tokens_in` as given; else, when it allows
// an estimate, ceil(bytes / 4) of the whole counting text (at least 1; 0 for a blank text); else
// none, and the tokenizer counts.
std::optional<std::uint32_t> job_tokens_in_hint(const models::NodeJob& job, std::string_view counting_text);

// Waits min(`microbatch_window_ms`, 50) milliseconds when the job asks for a window; not cut
// short by the job's stop signal.
boost::asio::awaitable<void> maybe_apply_microbatch_window(const models::NodeJob& job);

}  // namespace zarn::jobs
