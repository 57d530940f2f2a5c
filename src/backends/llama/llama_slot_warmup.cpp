// Short requests to a resident server ahead of real work: warming its slots after a start, and
// filling a job's slot with the job's prompt while the job is being prepared.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/error/error.hpp"
#include "core/text/text.hpp"
#include "src/async/task.hpp"
#include "src/async/time.hpp"
#include "src/backends/llama/llama_server_pool.hpp"
#include "src/backends/llama/llama_server_records.hpp"
#include "src/config/error_report.hpp"
#include "src/config/logging.hpp"
#include "src/control_plane/agent_error.hpp"

namespace zarn::backends {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Sends one-token completions to chosen slots so that their caches are filled before a generation
// arrives. Both entry points take the slot's lock without waiting, build the body with the same
// helper and wait a bounded time for the answer's head. They differ in the result: warming forgets
// the slot's recorded cache key and only logs problems, while prefilling records the job's key and
// throws. Locks are taken in one order, the slot's first and then the key map's.
constexpr std::chrono::milliseconds kHotSlotWarmupWait{750};

// The answer head of `request`, or none when `wait` passed first (the request is then dropped).
// A failed request throws at once rather than once `wait` has passed.
asio::awaitable<std::optional<control_plane::HttpStream>> open_within(control_plane::HttpClient& client,
                                                                      control_plane::HttpRequest request,
                                                                      std::chrono::milliseconds wait) {
  // Index 0 is the settled request, index 1 the timer. The race covers the answer's head only;
  // reading the body is left to the caller.
  auto first = co_await (async::settled(client.open_stream(std::move(request))) || async::sleep_for(wait));
  if (first.index() == 1) co_return std::nullopt;
  async::Settled<control_plane::HttpStream>& opened = std::get<0>(first);
  if (opened.failure) std::rethrow_exception(opened.failure);
  co_return std::move(opened.value);
}

// The prompt's evaluation is what fills the cache, so a single predicted token is enough. Without
// `sampling`, `top_p` and `seed` stay empty and are not sent; the temperature is 0 in both cases.
std::string completion_body(std::string prompt, std::uint32_t slot, const models::InferenceParameters* sampling) {
  LlamaServerCompletionRequest body{.prompt = std::move(prompt),
                                    .n_predict = 1,
                                    .temperature = 0,
                                    .stop = {"\n"},
                                    .stream = false,
                                    .cache_prompt = true,
                                    .id_slot = slot};
  if (sampling != nullptr) {
    body.top_p = sampling->top_p;
    body.seed = sampling->seed;
  }
  return wire::to_json(body);
}

}  // namespace

std::optional<CacheIdentity> LlamaServerProcess::cache_identity_for_job(const models::NodeJob& job) const {
  // The qualification is needed: the member of the same name hides the free function.
  return backends::cache_identity_for_job(job, slot_count);
}

asio::awaitable<void> LlamaServerProcess::warm_hot_slots(std::uint16_t count) {
  // With 4 slots a `count` of 8 warms slots 0 to 3. Without the bound, indexes 4 to 7 would all
  // fall back to the last slot, as `slot_lock` does for an index too high.
  const std::uint16_t warmed = std::min(slot_count, count);
  for (std::uint32_t slot = 0; slot < warmed; ++slot) {
    const std::string slot_id = std::to_string(slot);
    // Held until the end of this iteration, so no job can use the slot between the loss of its key
    // and the end of the warm-up.
    std::optional<async::AsyncLock> held = slot_lock(slot)->try_lock();
    if (!held) {
      spdlog::debug(config::log_line("resident llama.cpp hot-slot warmup skipped because slot is busy",
                                     {{"slot_id", slot_id}}));
      continue;
    }
    // The warm-up replaces what the slot's cache held.
    {
      // The key goes before the request is sent, so a warm-up that fails or times out leaves no
      // key for a prompt that may be gone. The inner scope frees the map before the network wait,
      // which would otherwise hold up users of other slots.
      auto keys = co_await slot_cache_keys.lock();
      keys->erase(slot);
    }
    std::optional<control_plane::HttpStream> answer;
    std::exception_ptr failure;
    control_plane::HttpRequest warmup = request("POST", "/completion", completion_body(" ", slot, nullptr));
    try {
      answer = co_await open_within(*client, std::move(warmup), kHotSlotWarmupWait);
    } catch (...) {
      // Kept for later because `co_await` is not allowed inside a catch block.
      failure = std::current_exception();
    }
    if (failure) {
      // A stop must end the whole loop; logged as a failed warm-up, it would let the next slot
      // start.
      co_await async::throw_if_cancelled();
      spdlog::debug(config::log_line("resident llama.cpp hot-slot warmup failed",
                                     {{"error", config::format_error_detail(failure)}, {"slot_id", slot_id}}));
    } else if (!answer) {
      spdlog::debug(config::log_line("resident llama.cpp hot-slot warmup timed out", {{"slot_id", slot_id}}));
    } else if (answer->status() < 200 || answer->status() >= 300) {
      spdlog::debug(config::log_line("resident llama.cpp hot-slot warmup skipped",
                                     {{"status", control_plane::http_status_text(answer->status())}, {"slot_id", slot_id}}));
    } else {
      // Read to its end so the slot is free again before the next request.
      const std::exception_ptr ignored = co_await async::failure_of(control_plane::read_error_body(*answer, SIZE_MAX));
      // A broken read is harmless, since the text is not used, but a stop still has to get
      // through.
      if (ignored) co_await async::throw_if_cancelled();
    }
  }
}

asio::awaitable<void> LlamaServerProcess::prefill_prompt(const models::NodeJob& job, std::string prompt,
                                                         std::chrono::milliseconds budget, bool cache_prompt) {
  // Trimming only tests for blankness; the prompt is sent untrimmed, so that the cached text
  // matches the one given.
  if (!cache_prompt || text::trim(prompt).empty()) co_return;
  const std::optional<CacheIdentity> identity = cache_identity_for_job(job);
  if (!identity) co_return;
  // Declared before the map's lock below and therefore released after it: the slot stays taken
  // until its key is recorded.
  std::optional<async::AsyncLock> held = slot_lock(identity->slot)->try_lock();
  if (!held) throw Error(fmt::format("resident llama.cpp prefill warmup slot {} is busy", identity->slot));

  // A budget of 0 or less becomes 1 ms, so the timer never gets a zero or negative wait.
  const std::chrono::milliseconds wait = std::max(budget, std::chrono::milliseconds(1));
  std::optional<control_plane::HttpStream> answer;
  std::exception_ptr failure;
  control_plane::HttpRequest prefill =
      request("POST", "/completion", completion_body(std::move(prompt), identity->slot, &job.parameters));
  try {
    answer = co_await open_within(*client, std::move(prefill), wait);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await async::throw_if_cancelled();
    throw Error::wrap(failure, "resident llama.cpp prefill warmup request failed");
  }
  if (!answer) {
    // The inner error carries the wait actually used, for example "no answer within 1 ms" for a
    // budget of 0.
    throw Error::wrap(std::make_exception_ptr(Error(fmt::format("no answer within {} ms", wait.count()))),
                      "resident llama.cpp prefill warmup timed out");
  }
  if (answer->status() < 200 || answer->status() >= 300) {
    constexpr std::size_t kShownBodyBytes = 1000;
    // Up to 64 KiB is asked for, but the message shows at most 1000 bytes, cut after trimming so
    // that leading blanks do not use them up.
    const std::string body = co_await control_plane::read_error_body(*answer, 64 * 1024);
    throw Error(fmt::format("resident llama.cpp prefill warmup failed with status {}: {}",
                            control_plane::http_status_text(answer->status()),
                            text::truncate_text_bytes(text::trim(body), kShownBodyBytes)));
  }
  // Reached only after a 2xx status; every earlier exit leaves the recorded key as it was.
  auto keys = co_await slot_cache_keys.lock();
  (*keys)[identity->slot] = identity->key;
}

}  // namespace zarn::backends
