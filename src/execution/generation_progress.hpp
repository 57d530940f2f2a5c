#pragma once
// Progress updates of a running generation. While a backend generates, it turns the output so
// far into one GenerationProgressUpdate (through the gate below) and puts it on the job's
// progress channel; the job's progress reporter merges them into `progress` reports.
//
// Each generation owns one StreamingProgressState, so successive updates agree: the hash chain
// is the SHA-256 of exactly the visible text reported (fed incrementally while the text only
// grows), content deltas carry what was added since the previous update (or the whole text
// after a rewrite), the assistant role comes with the first delta, and tool calls are reported
// once, whole. Text that may still be the start of a stop sequence, and content that may still
// turn into a tool call, is held back.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/digest.hpp"
#include "core/models/chat.hpp"
#include "core/models/job_reports.hpp"

namespace zarn::execution {

// One progress step of a running job.
struct GenerationProgressUpdate {
  std::uint64_t output_bytes = 0;  // length of the visible output this update covers
  std::string output_hash_chain;   // lower-case hex SHA-256 of that visible output
  // Cache hints of the resident llama.cpp server path; the builder leaves them absent.
  std::optional<bool> kv_cache_hit;
  std::optional<std::string> prefix_cache_key;
  std::optional<std::uint32_t> slot_id;
  std::optional<models::NodeChatProgressDelta> chat_delta;  // absent: nothing new to report
  bool operator==(const GenerationProgressUpdate&) const = default;
};

// The SHA-256 of empty input, lower-case hex: the hash chain of a generation with no output yet.
inline constexpr std::string_view kEmptyOutputHashChain =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The streaming state of one generation. Invariants: `hasher` has absorbed exactly
// `hashed_output`, whose digest `output_hash_chain` is after every build; `tool_calls_sent`
// implies `role_sent`. Not shared: it belongs to the task that runs the generation.
struct StreamingProgressState {
  std::string emitted_content;  // content already sent in deltas of this generation
  std::string hashed_output;    // the visible output the hash covers
  std::string output_hash_chain{kEmptyOutputHashChain};
  crypto::Sha256Hasher hasher;
  bool role_sent = false;
  bool tool_calls_sent = false;
};

// The update for `output` (all output of the generation so far). `chat` is the job's chat
// request, null for a plain prompt; `final_update` is true only for the last update of a
// generation (nothing is then held back for a possible stop sequence). Never fails.
GenerationProgressUpdate build_generation_progress_update(std::string_view output,
                                                          const models::ChatExecutionRequest* chat,
                                                          const std::vector<std::string>& stop_sequences,
                                                          bool final_update, StreamingProgressState& state);

// The content delta for `text`: its growth past `emitted_content`, or all of it after a rewrite;
// none for an empty text or one already sent. Updates `emitted_content` and `role_sent`.
std::optional<models::NodeChatProgressDelta> build_content_progress_delta(std::string_view text,
                                                                         StreamingProgressState& state);

// The minimum-interval gate for streamed updates: true (and `last_emission` set to now) when no
// update was built yet, the interval is zero, or at least the interval has passed since the last
// one; otherwise false and nothing changes. A clock that went backwards counts as no time passed.
bool should_emit_streaming_progress(std::optional<std::chrono::steady_clock::time_point>& last_emission,
                                    std::chrono::nanoseconds min_interval,
                                    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace zarn::execution
