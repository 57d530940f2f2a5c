// One streamed completion on a resident llama-server: the job pinned to the slot of its cache
// key, the answer read as server-sent events within the job's time limit and stop signal, and
// the text cleaned and checked as every backend's.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error/error.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8_stream.hpp"
#include "src/async/task.hpp"
#include "src/async/time.hpp"
#include "src/backends/llama/llama_server_pool.hpp"
#include "src/backends/llama/llama_server_records.hpp"
#include "src/control_plane/agent_error.hpp"
#include "src/execution/execution_failure.hpp"
#include "src/execution/output_cleanup.hpp"

namespace zarn::backends {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kStreamLabel = "resident llama.cpp";
constexpr std::size_t kShownErrorBodyBytes = 4000;

std::string completion_request_body(const GenerationRequest& request, bool cache_prompt,
                                    const std::optional<CacheIdentity>& identity) {
  const models::InferenceParameters& sampling = request.job->parameters;
  LlamaServerCompletionRequest body{.prompt = request.prompt,
                                    .n_predict = sampling.max_tokens,
                                    .temperature = request.temperature,
                                    .top_p = sampling.top_p,
                                    .seed = sampling.seed,
                                    .stop = request.stop_sequences,
                                    .stream = true,
                                    .cache_prompt = cache_prompt,
                                    .id_slot = std::nullopt};
  if (identity) body.id_slot = identity->slot;
  return wire::to_json(body);
}

void set_cache_hints(execution::GenerationProgressUpdate& update, const std::optional<CacheIdentity>& identity,
                     std::optional<bool> kv_cache_hit) {
  if (!identity) return;
  update.prefix_cache_key = identity->key;
  update.slot_id = identity->slot;
  update.kv_cache_hit = kv_cache_hit;
}

// What one event of the stream says beyond its text: the server's own error, and whether it
// stopped at the token limit (older servers say "stopped_limit", current ones "stop_type").
struct ChunkExtras {
  std::optional<std::string> error;
  bool at_limit = false;
};

ChunkExtras chunk_extras(std::string_view payload) {
  ChunkExtras extras;
  const nlohmann::json parsed = nlohmann::json::parse(payload, nullptr, false);
  if (!parsed.is_object()) return extras;
  if (const auto error = parsed.find("error"); error != parsed.end() && !error->is_null()) {
    const auto message = error->is_object() ? error->find("message") : error->end();
    extras.error = message != error->end() && message->is_string() ? message->get<std::string>() : error->dump();
  }
  if (const auto stop_type = parsed.find("stop_type"); stop_type != parsed.end() && stop_type->is_string()) {
    extras.at_limit = stop_type->get<std::string>() == "limit";
  }
  return extras;
}

}  // namespace

asio::awaitable<TextGenerationOutcome> LlamaServerProcess::generate(GenerationRequest& request, bool cache_prompt) {
  const models::NodeJob& job = *request.job;
  std::optional<CacheIdentity> identity;
  if (cache_prompt) identity = cache_identity_for_job(job);
  std::optional<async::AsyncLock> slot_held;
  std::optional<bool> kv_cache_hit;
  if (identity) {
    // Another job's generation on this slot is waited for only while this job may still run.
    std::shared_ptr<async::AsyncMutex> slot = slot_lock(identity->slot);
    auto waited = co_await (slot->lock() || execution::job_stop_requested(request.stop));
    if (const auto* signal = std::get_if<1>(&waited)) {
      co_return TextGenerationOutcome{TextGenerationOutcome::Stopped{*signal}};
    }
    slot_held.emplace(std::move(std::get<0>(waited)));
    auto keys = co_await slot_cache_keys.lock();
    const auto found = keys->find(identity->slot);
    kv_cache_hit = found != keys->end() && found->second == identity->key;
  }

  const std::uint64_t limit_secs = std::max<std::uint64_t>(request.inference_timeout_secs, 1);
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = async::deadline_after(async::saturating_seconds(limit_secs));
  control_plane::HttpRequest http = this->request("POST", "/completion", completion_request_body(request, cache_prompt, identity));

  // Settled: a server that is gone fails the request at once rather than at the deadline.
  auto opened = co_await (async::settled(client->open_stream(std::move(http))) || async::sleep_until(deadline));
  std::optional<control_plane::HttpStream> stream;
  if (auto* answer = std::get_if<0>(&opened)) {
    if (answer->failure) {
      co_await async::throw_if_cancelled();
      throw Error::wrap(answer->failure, "resident llama.cpp completion request failed");
    }
    stream = std::move(answer->value);
  }
  if (!stream) {
    throw Error(fmt::format("resident llama.cpp completion request timed out after {}s before streaming began",
                            limit_secs));
  }
  if (stream->status() < 200 || stream->status() >= 300) {
    const std::string body = co_await control_plane::read_error_body(*stream, 64 * 1024);
    throw Error(fmt::format("resident llama.cpp completion failed with status {}: {}",
                            control_plane::http_status_text(stream->status()),
                            text::truncate_text_bytes(text::trim(body), kShownErrorBodyBytes)));
  }

  const std::size_t event_limit = stream_buffer_limit(request.max_completion_output_bytes);
  text::Utf8StreamDecoder utf8;
  std::string frame_buffer;
  std::string output;
  execution::StreamingProgressState progress_state;
  std::optional<std::chrono::steady_clock::time_point> last_update;
  bool finished = false;
  bool at_limit = false;
  bool done_received = false;
  while (!finished) {
    // Settled: a stream cut off by a dying server fails the generation at once; unsettled, the
    // race would pass over the failure and wait for the deadline.
    auto event = co_await (async::settled(stream->next_chunk()) || execution::job_stop_requested(request.stop) ||
                           async::sleep_until(deadline));
    if (event.index() == 1) co_return TextGenerationOutcome{TextGenerationOutcome::Stopped{std::get<1>(event)}};
    if (event.index() == 2) throw Error(fmt::format("resident llama.cpp server timed out after {}s", limit_secs));
    async::Settled<std::optional<std::string>>& read = std::get<0>(event);
    if (read.failure) {
      co_await async::throw_if_cancelled();
      throw Error::wrap(read.failure, "failed reading resident llama.cpp stream");
    }
    std::optional<std::string>& block = *read.value;
    // A stream that ends before its last event was cut off (the server died, the connection
    // closed): what arrived is not the whole answer. After "[DONE]" the server itself said the
    // answer was over, so a body that ends there is whole.
    if (!block) {
      if (done_received) break;
      throw Error("resident llama.cpp stream ended before the generation finished");
    }
    frame_buffer += utf8.feed(*block);
    const std::vector<std::string> payloads = drain_sse_data_events(frame_buffer);
    ensure_stream_frame_buffer_within_limit(request.max_completion_output_bytes, frame_buffer, kStreamLabel);
    for (const std::string& payload : payloads) {
      if (payload.size() > event_limit) {
        throw Error(fmt::format("{} stream event exceeded the maximum buffered size of {} bytes", kStreamLabel,
                                event_limit));
      }
      if (payload == "[DONE]") {
        done_received = true;
        break;
      }
      LlamaServerCompletionChunk chunk;
      try {
        chunk = wire::from_json<LlamaServerCompletionChunk>(payload);
      } catch (...) {
        rethrow_with_context(fmt::format("resident llama.cpp emitted invalid chunk: {}", payload));
      }
      const ChunkExtras extras = chunk_extras(payload);
      if (extras.error) throw Error(fmt::format("resident llama.cpp server reported an error: {}", *extras.error));
      if (chunk.content) {
        output += *chunk.content;
        if (output.size() > request.max_completion_output_bytes) {
          execution::ensure_completion_output_within_limit(request.max_completion_output_bytes, output);
        }
        if (execution::should_emit_streaming_progress(last_update, request.progress_update_min_interval)) {
          // Cleaned as the final text will be, so that what streams is what the job returns.
          execution::GenerationProgressUpdate update = execution::build_generation_progress_update(
              execution::clean_generated_text(output), request.chat, request.stop_sequences, false, progress_state);
          set_cache_hints(update, identity, kv_cache_hit);
          request.progress.send(std::move(update));
        }
      }
      if (chunk.stop.value_or(false)) {
        finished = true;
        at_limit = chunk.stopped_limit.value_or(false) || extras.at_limit;
        break;
      }
    }
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();

  // The server sends nothing but the model's text: no tool decoration to take off it.
  const std::string clean = std::string(
      execution::apply_stop_sequences(execution::clean_generated_text(output), request.stop_sequences).text);
  execution::GenerationProgressUpdate final_update =
      execution::build_generation_progress_update(clean, request.chat, request.stop_sequences, true, progress_state);
  set_cache_hints(final_update, identity, kv_cache_hit);
  request.progress.send(std::move(final_update));
  if (clean.empty() && !(request.chat && execution::chat_empty_output_is_acceptable(*request.chat))) {
    throw Error("resident llama.cpp server returned empty output");
  }
  if (identity) {
    auto keys = co_await slot_cache_keys.lock();
    (*keys)[identity->slot] = identity->key;
  }
  const models::InferenceFinishReason reason =
      at_limit ? models::InferenceFinishReason::Length
               : execution::infer_generation_finish_reason(job.parameters, request.chat, clean);
  co_return TextGenerationOutcome{
      TextGenerationOutcome::Completed{clean, static_cast<std::uint64_t>(elapsed), reason}};
}

}  // namespace zarn::backends
