#pragma once
// The exchange with a resident llama-server's "/completion": which slot a job is pinned to so
// that jobs sharing a prompt prefix reuse that slot's KV cache, and how the streamed answer
// (server-sent events) is cut into events within a bound on buffered data.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/job_claim.hpp"
#include "src/backends/fnv1a.hpp"

namespace zarn::backends {

// The slot a job is pinned to and the cache key that pins it.
struct CacheIdentity {
  std::uint32_t slot = 0;
  std::string key;  // trimmed
  bool operator==(const CacheIdentity&) const = default;
};


// The job's `prefix_cache_key`, else its `prompt_cache_key`, trimmed; its FNV-1a hash modulo
// max(1, `slot_count`) chooses the slot. None without a non-blank key.
std::optional<CacheIdentity> cache_identity_for_job(const models::NodeJob& job, std::uint16_t slot_count);

// False only when the job's `kv_cache_policy` is exactly "none".
bool job_uses_kv_prefix_cache(const models::NodeJob& job) noexcept;

// The payloads of the complete events in `frame_buffer` (each ended by "\n\n" or "\r\n\r\n"):
// the values of an event's "data:" lines without leading white space, joined by "\n"; events
// without data lines give nothing. What was consumed is removed from the buffer.
std::vector<std::string> drain_sse_data_events(std::string& frame_buffer);

// min(`max_completion_output_bytes` + 65536, 1 MiB): the most stream data held at once.
std::size_t stream_buffer_limit(std::size_t max_completion_output_bytes) noexcept;

// Throws `Error` "{label} stream frame exceeded the maximum buffered size of {limit} bytes before
// an SSE delimiter" when `buffered` is longer than the stream buffer limit.
void ensure_stream_frame_buffer_within_limit(std::size_t max_completion_output_bytes, std::string_view buffered,
                                             std::string_view label);

}  // namespace zarn::backends
