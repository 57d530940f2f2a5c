/*
 * Turns a claimed job into a PreparedJob in two steps: prepare_kind selects the form of the
 * payload and the text its input is counted as, then prepare_job settles the token count from that
 * text. The runtime is asked to count when the job gives no count and allows no estimate. The
 * microbatch wait is a separate step that prepare_job does not call.
 */
#include "src/jobs/preparation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>
#include <variant>

#include "core/text/text.hpp"
#include "src/openclaw/chat_defaults.hpp"
#include "src/async/time.hpp"

namespace zarn::jobs {
namespace {

namespace asio = boost::asio;
using execution::PreparedJob;

constexpr std::uint64_t kMicrobatchWindowCapMs = 50;

// The kind of a job and the text its input is counted as.
struct PreparedKind {
  PreparedJob::Kind kind;
  std::string counting_text;
};

// A payload that matches no earlier branch is read as OpenClaw by std::get, which throws
// std::bad_variant_access for any other type, so a new payload type needs its own branch. The
// branches hold references into `job` across awaits, so the job must outlive the call.
asio::awaitable<PreparedKind> prepare_kind(const runtime::LlamaCliRuntime& runtime, const models::NodeJob& job) {
  if (!job.execution) co_return PreparedKind{PreparedJob::Prompt{job.prompt}, job.prompt};
  const auto& payload = job.execution->value;
  if (std::holds_alternative<models::PromptExecutionRequest>(payload)) {
    co_return PreparedKind{PreparedJob::Prompt{job.prompt}, job.prompt};
  }
  if (const auto* chat = std::get_if<models::ChatExecutionRequest>(&payload)) {
    std::string prompt = co_await runtime.render_chat_prompt_cached(*chat);
    // A copy, because the prompt itself moves into the kind while the text is still needed for
    // counting.
    std::string counting = prompt;
    co_return PreparedKind{PreparedJob::Chat{std::move(prompt)}, std::move(counting)};
  }
  if (const auto* embeddings = std::get_if<models::EmbeddingsExecutionRequest>(&payload)) {
    // The separators count as well: inputs "a" and "b" give a three-byte text.
    std::string counting = fmt::format("{}", fmt::join(embeddings->inputs, "\n"));
    PreparedJob::Embeddings kind{.dimensions = clamp_embedding_dimensions(embeddings->dimensions),
                                 .inputs = embeddings->inputs};
    co_return PreparedKind{std::move(kind), std::move(counting)};
  }
  if (const auto* audit = std::get_if<Box<models::RustAuditExecutionRequest>>(&payload)) {
    std::string counting = rust_audit_counting_text(**audit);
    co_return PreparedKind{PreparedJob::RustAudit{**audit}, std::move(counting)};
  }
  // The prompt is that of the session's first turn: the OpenClaw chat defaults (workspace system
  // message, tools, request hints) applied to a copy of the conversation. The request is kept as
  // received, because the session applies the defaults to it once more, and twice would repeat
  // the hints.
  const models::OpenClawExecutionRequest& openclaw = *std::get<Box<models::OpenClawExecutionRequest>>(payload);
  const models::ChatExecutionRequest first_turn = openclaw::openclaw_chat_request(openclaw.chat);
  std::string prompt = co_await runtime.render_chat_prompt_cached(first_turn);
  std::string counting = prompt;
  co_return PreparedKind{PreparedJob::OpenClaw{openclaw, std::move(prompt)}, std::move(counting)};
}

}  // namespace

// For example, 0 and 4 become 8, 3072 becomes 1536, and an absent value gives 256 without passing
// through the clamp.
std::size_t clamp_embedding_dimensions(std::optional<std::uint64_t> requested) noexcept {
  if (!requested) return 256;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(*requested, 8, 1536));
}

// The diff and the log enter by size, not content, so a larger one adds a few digits at most to
// the count. An absent diff and an empty one both read as 0.
std::string rust_audit_counting_text(const models::RustAuditExecutionRequest& request) {
  return fmt::format("rust audit {}\nchecks={}\ndiff_bytes={}\nci_log_bytes={}", variant_name(request.endpoint),
                     fmt::join(request.checks, ","), request.diff ? request.diff->size() : 0,
                     request.ci_log ? request.ci_log->size() : 0);
}

std::optional<std::uint32_t> job_tokens_in_hint(const models::NodeJob& job, std::string_view counting_text) {
  if (job.prompt_tokens_in) return job.prompt_tokens_in;
  // An absent flag means no estimate is allowed, which sends prepare_job to the tokenizer.
  if (!job.approximate_tokens_ok.value_or(false)) return std::nullopt;
  // Trimming decides only whether the text is blank; the estimate uses the untrimmed size. A
  // five-byte " hi  " gives (5 + 3) / 4 = 2.
  if (text::trim(counting_text).empty()) return 0;
  const std::uint64_t estimate = (static_cast<std::uint64_t>(counting_text.size()) + 3) / 4;
  // Capped before narrowing, since a plain cast of a larger estimate would wrap to a small count.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(estimate, std::numeric_limits<std::uint32_t>::max()));
}

asio::awaitable<PreparedJob> prepare_job(const runtime::LlamaCliRuntime& runtime, const models::NodeJob& job,
                                         model_cache::ModelSource source) {
  PreparedKind prepared = co_await prepare_kind(runtime, job);
  std::uint32_t tokens_in = 0;
  if (const auto hint = job_tokens_in_hint(job, prepared.counting_text)) {
    tokens_in = *hint;
  } else {
    const std::string request_id = job.request_id.to_string();
    // `source` is still needed here, so it is moved into the result afterwards; `request_id` is a
    // named local so that it lives until the await ends.
    tokens_in = co_await runtime.count_tokens_with_source_or_estimate(source, prepared.counting_text, "prompt", request_id);
  }
  co_return PreparedJob{.source = std::move(source), .kind = std::move(prepared.kind), .tokens_in = tokens_in};
}

asio::awaitable<void> maybe_apply_microbatch_window(const models::NodeJob& job) {
  const std::uint64_t window = job.microbatch_window_ms.value_or(0);
  // Absent and 0 are alike and start no timer; 20 waits 20 ms and 500 waits 50 ms.
  if (window == 0) co_return;
  co_await async::sleep_for(std::chrono::milliseconds(std::min(window, kMicrobatchWindowCapMs)));
}

}  // namespace zarn::jobs
