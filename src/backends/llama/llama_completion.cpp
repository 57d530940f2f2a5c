/*
 * Picks a job's llama-server slot by hashing its cache key, and cuts streamed response text into
 * the payloads of server-sent events. The functions hold no state: the caller owns the frame
 * buffer, and draining it takes out the complete events and leaves an unfinished one at the front
 * for the next call.
 */
#include "src/backends/llama/llama_completion.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/error/error.hpp"
#include "core/text/text.hpp"
#include "src/backends/job_cache_key.hpp"

namespace zarn::backends {

std::optional<CacheIdentity> cache_identity_for_job(const models::NodeJob& job, std::uint16_t slot_count) {
  std::optional<std::string> key = job_cache_key(job);
  if (!key) return std::nullopt;
  // Equal keys get equal slots while slot_count stays the same; different keys may share one. A
  // slot_count of 0 counts as 1, which gives slot 0.
  const auto slot = static_cast<std::uint32_t>(fnv1a_64(*key) % std::max<std::uint16_t>(slot_count, 1));
  return CacheIdentity{slot, std::move(*key)};
}

bool job_uses_kv_prefix_cache(const models::NodeJob& job) noexcept { return job.kv_cache_policy != "none"; }

std::vector<std::string> drain_sse_data_events(std::string& frame_buffer) {
  std::vector<std::string> events;
  std::size_t consumed = 0;
  for (;;) {
    const std::string_view rest = std::string_view(frame_buffer).substr(consumed);
    const std::size_t lf = rest.find("\n\n");
    const std::size_t crlf = rest.find("\r\n\r\n");
    if (lf == std::string_view::npos && crlf == std::string_view::npos) break;
    // Whichever delimiter comes first ends the event: in "a\n\nb\r\n\r\n" lf is 1 and crlf is 4,
    // so the block is "a" and 3 bytes are consumed.
    const bool lf_first = crlf == std::string_view::npos || (lf != std::string_view::npos && lf < crlf);
    const std::size_t end = lf_first ? lf : crlf;
    const std::string_view block = rest.substr(0, end);
    consumed += end + (lf_first ? 2 : 4);

    std::optional<std::string> payload;
    std::size_t start = 0;
    while (start <= block.size()) {
      const std::size_t line_end = std::min(block.find('\n', start), block.size());
      std::string_view line = block.substr(start, line_end - start);
      start = line_end + 1;
      while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!line.starts_with("data:")) continue;
      const std::string_view value = text::trim_start(line.substr(5));
      if (payload) {
        *payload += '\n';
        *payload += value;
      } else {
        payload.emplace(value);
      }
    }
    if (payload) events.push_back(std::move(*payload));
  }
  // Erased once, after the loop, because rest, block and value are views into the buffer.
  frame_buffer.erase(0, consumed);
  return events;
}

std::size_t stream_buffer_limit(std::size_t max_completion_output_bytes) noexcept {
  constexpr std::size_t kSlack = 65536;
  constexpr std::size_t kCeiling = 1024 * 1024;
  // Compared before adding, so that the sum cannot wrap. A maximum of 100000 gives 165536; from
  // 983040 on, the ceiling of 1048576 applies.
  const std::size_t with_slack =
      max_completion_output_bytes > SIZE_MAX - kSlack ? SIZE_MAX : max_completion_output_bytes + kSlack;
  return std::min(with_slack, kCeiling);
}

void ensure_stream_frame_buffer_within_limit(std::size_t max_completion_output_bytes, std::string_view buffered,
                                             std::string_view label) {
  const std::size_t limit = stream_buffer_limit(max_completion_output_bytes);
  if (buffered.size() > limit) {
    throw Error(
        fmt::format("{} stream frame exceeded the maximum buffered size of {} bytes before an SSE delimiter", label, limit));
  }
}

}  // namespace zarn::backends
