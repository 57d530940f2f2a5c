#pragma once
// The resident llama-server processes: the fixed settings they are started with, the pool that
// keeps one ready server per model and context size, and one ready server with its decoding
// slots. A server is started on a free loopback port, asked for its health until it answers,
// has its slots warmed, and then serves every later job of its model and context size until a
// failed or stopped generation removes it.
//
// Every server requires a key of its own, random and handed over in an owner-only file, so
// other local users can neither use the node's models nor read what its slots hold. Every
// request but "/health" carries it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/async/async_mutex.hpp"
#include "src/async/guarded.hpp"
#include "src/async/process.hpp"
#include "src/async/task.hpp"
#include "core/models/job_claim.hpp"
#include "src/backends/llama/llama_args.hpp"
#include "src/backends/llama/llama_completion.hpp"
#include "src/backends/llama/text_generation.hpp"
#include "src/config/cli.hpp"
#include "src/control_plane/http_client.hpp"
#include "src/model_cache/model_source.hpp"
#include "src/paths/private_temp.hpp"

namespace zarn::backends {

// How every resident `llama-server` is started: the options of the same names, taken unchanged
// (texts untrimmed, `llama_server_parallel` 0 included) and never changed afterwards.
struct LlamaServerConfig {
  std::string llama_server_path;
  std::optional<std::string> gpu_layers;
  std::optional<std::string> llama_rpc_servers;
  std::optional<std::string> llama_tensor_split;
  std::optional<std::string> llama_cache_type_k;
  std::optional<std::string> llama_cache_type_v;
  std::optional<std::string> llama_draft_model_path;
  std::optional<std::string> llama_draft_model_map;
  std::optional<std::uint32_t> llama_batch_size;
  std::optional<std::uint32_t> llama_ubatch_size;
  std::optional<std::uint16_t> threads;
  std::uint16_t llama_server_parallel = 0;
  bool llama_flash_attn = false;
  bool llama_server_cont_batching = false;
  bool llama_auto_draft_model = false;

  static LlamaServerConfig from_cli(const config::Cli& cli);
  bool operator==(const LlamaServerConfig&) const = default;
};

// The last bytes a child wrote to its standard error: only the text of a failed start is ever
// read, so a server that logs for weeks keeps no more than this. Thread-safe.
class StandardErrorTail {
 public:
  static constexpr std::size_t kKeptBytes = 64 * 1024;

  void append(std::string_view bytes);
  std::string bytes() const;

 private:
  mutable std::mutex mutex_;
  std::string bytes_;
};

// The task that reads a child's standard error to its end, and its last bytes.
struct StandardErrorDrain {
  async::TaskHandle task;
  std::shared_ptr<StandardErrorTail> collected;
};

// Starts the task that reads `pipe` to its end (a read error ends it quietly).
StandardErrorDrain drain_standard_error(const boost::asio::any_io_executor& executor, async::Pipe pipe);

// The arguments `llama-server` is started with: loopback host and `port`, the context size,
// max(1, `llama_server_parallel`) slots sharing one KV cache (otherwise each slot would get only
// its share of the context), no logs, the key file, continuous batching, threads, GPU layers, RPC
// and tuning arguments, the draft model when there is one (`llama_draft_model_path_for_source`
// of the config's draft settings, found by the caller), and the model last.
ArgList llama_server_args(const LlamaServerConfig& config, std::uint16_t port, std::uint32_t context_size,
                          const model_cache::ModelSource& source, const std::filesystem::path& api_key_file,
                          const std::optional<std::filesystem::path>& draft_model);

// The draft-model settings of `config`.
LlamaDraftSettings llama_server_draft_settings(const LlamaServerConfig& config);

// A TCP port on 127.0.0.1 that was free a moment ago. Throws `Error` "bind ephemeral localhost
// port" over the system's text.
std::uint16_t reserve_local_port();

// Returns once GET "{base_url}/health" answers 2xx, asking at once and then every 250 ms. Throws
// `Error` with the last failure ("health returned 503 Service Unavailable", the client's error)
// or "health did not respond" once `limit` has passed; a single request is bounded by what is
// left of it.
boost::asio::awaitable<void> wait_for_llama_server_ready(std::shared_ptr<control_plane::HttpClient> client,
                                                         std::string base_url, std::chrono::nanoseconds limit);

class LlamaServerProcess;

// Copies share everything but `enabled` and `ready_timeout`. Thread-safe: the maps sit behind
// their own locks.
struct LlamaServerPool {
  using ServerMap = std::map<std::string, std::shared_ptr<LlamaServerProcess>>;
  // The ready servers by key, and how often each model (by descriptor) was released: a start
  // that began before a release of its model joins no pool, since the file it opened may be
  // gone or replaced by now.
  struct ServerTable {
    ServerMap by_key;
    std::map<std::string, std::uint64_t> releases;
  };
  // One lock per server key that guards nothing but the right to start that key's server;
  // entries are made on first need and never removed.
  using SpawnLockMap = std::map<std::string, std::shared_ptr<async::AsyncMutex>>;

  static constexpr std::chrono::seconds kReadyTimeout{20};

  // No servers and no spawn locks yet.
  static LlamaServerPool empty(const boost::asio::any_io_executor& executor,
                               std::shared_ptr<const LlamaServerConfig> config, bool enabled);

  // The ready server of `source` at `context_size`, started (and its slots warmed) when there is
  // none; null when resident servers are off. A server already in the pool is returned as it
  // is, even when it died. Concurrent calls for one key start one server. Throws the start's
  // error, leaving nothing in the pool, or `Error` "model {descriptor} was released while its
  // resident llama.cpp server started" when `remove_model` released the model during the
  // start (that server is stopped).
  boost::asio::awaitable<std::shared_ptr<LlamaServerProcess>> get_or_spawn(model_cache::ModelSource source,
                                                                           std::uint32_t context_size) const;

  // Takes the server of that key out of the pool; it ends once its last user lets go.
  boost::asio::awaitable<void> remove(model_cache::ModelSource source, std::uint32_t context_size) const;

  // Releases the model of `source`: takes every server of it, at any context size, out of the
  // pool, each ending once its last user lets go (before this returns, for a server no job
  // holds); a server of it still starting never joins the pool.
  boost::asio::awaitable<void> remove_model(model_cache::ModelSource source) const;

  // A server of `source` in the pool at any context size (one of them when there are several),
  // as it is; null when there is none. Starts nothing.
  boost::asio::awaitable<std::shared_ptr<LlamaServerProcess>> find_running(model_cache::ModelSource source) const;

  std::shared_ptr<async::Guarded<ServerTable>> servers;
  std::shared_ptr<async::Guarded<SpawnLockMap>> spawn_locks;
  // The runtime always gives one; a pool without one serves nothing.
  std::shared_ptr<const LlamaServerConfig> config;
  bool enabled = false;  // `llama_resident_server`
  // How long a new server has to answer its health check.
  std::chrono::nanoseconds ready_timeout = kReadyTimeout;
};

// "{descriptor}:ctx={context size}": one model under two context sizes is two servers.
std::string llama_server_key(const model_cache::ModelSource& source, std::uint32_t context_size);

// One ready server. Shared by every holder, never copied; the process (its whole group) is
// killed and its key file removed when the last holder lets go. Thread-safe through its locks:
// the holder of a slot's lock is the only user of that slot; `slot_cache_keys` has its own lock.
class LlamaServerProcess {
 public:
  // Starts `llama-server` for `source` at `context_size`, waits up to `ready_timeout` for its
  // health check (ending early when the server exits) and warms every slot. Throws `Error`:
  // "bind ephemeral localhost port", "failed to start resident llama.cpp server via {program}",
  // "failed to capture resident llama.cpp server stderr", "failed to build resident llama.cpp
  // HTTP client", or "resident llama.cpp server did not become ready: {why}; {its standard
  // error, trimmed}". Nothing is left running after an error.
  static boost::asio::awaitable<std::shared_ptr<LlamaServerProcess>> spawn(
      std::shared_ptr<const LlamaServerConfig> config, model_cache::ModelSource source, std::uint32_t context_size,
      std::chrono::nanoseconds ready_timeout);

  // `slot_count` is max(1, `llama_server_parallel`); one slot lock is made per slot.
  LlamaServerProcess(const boost::asio::any_io_executor& executor, async::ChildProcess child, std::uint16_t port,
                     std::shared_ptr<control_plane::HttpClient> client, std::uint16_t slot_count,
                     StandardErrorDrain stderr_task, std::string api_key, paths::PrivateTempDir key_dir);
  LlamaServerProcess(const LlamaServerProcess&) = delete;
  LlamaServerProcess& operator=(const LlamaServerProcess&) = delete;

  // A request to this server with its key: POST of a JSON body, or GET without one.
  control_plane::HttpRequest request(std::string method, std::string_view path, std::string body = {}) const;

  // The lock of slot `slot`; an index beyond the last slot takes the last one.
  std::shared_ptr<async::AsyncMutex> slot_lock(std::uint32_t slot) const;

  // The server's standard error so far, its last 64 KiB.
  std::string stderr_text() const { return stderr_task.collected->bytes(); }

  // The slot and key of `job` on this server (see cache_identity_for_job).
  std::optional<CacheIdentity> cache_identity_for_job(const models::NodeJob& job) const;

  // One streamed completion of `request`. With `cache_prompt` and a cache key the job is pinned to
  // its key's slot (waiting for it, a stop ends the wait) and the server asked to reuse the slot's
  // cached prompt; after a success the slot is recorded as holding that key. Watches the stop
  // signal and the time limit (max(1, `inference_timeout_secs`) s from holding the slot, the
  // response head included). Throws `Error` on a failed request, a status outside 2xx, a cut-off
  // stream, an error event, an invalid or over-long event, output over the limit, the time
  // limit, or an empty answer.
  boost::asio::awaitable<TextGenerationOutcome> generate(GenerationRequest& request, bool cache_prompt);

  // Sends `prompt` to the job's slot with one token to predict, so the slot's cache holds it
  // when the generation comes, and records the job's key for that slot once the server answers
  // 2xx within max(`budget`, 1 ms). Nothing is sent without the cache-prompt switch, for a blank
  // prompt or without a cache key. Never waits for a slot. Throws `Error` "resident llama.cpp
  // prefill warmup slot {n} is busy", "resident llama.cpp prefill warmup timed out", "resident
  // llama.cpp prefill warmup request failed" over the client's error, or "resident llama.cpp
  // prefill warmup failed with status {status}: {body, at most 1000 bytes}".
  boost::asio::awaitable<void> prefill_prompt(const models::NodeJob& job, std::string prompt,
                                              std::chrono::milliseconds budget, bool cache_prompt);

  // How many tokens the server's vocabulary makes of `text`: POST "/tokenize" with special-token
  // texts read as those tokens and without the model's beginning and end tokens. Throws `Error`
  // "resident llama.cpp tokenize request timed out after {n} ms" when no answer came within
  // `wait`, "resident llama.cpp tokenize request failed" over the client's error, "resident
  // llama.cpp tokenize failed with status {status}: {body, at most 1000 bytes}", or "resident
  // llama.cpp tokenize answer was not a list of token ids" over the reading error.
  boost::asio::awaitable<std::uint32_t> count_tokens(std::string text, std::chrono::milliseconds wait) const;

  // What llama-tokenize adds to the count of every text of this server's model (its beginning and
  // end tokens), once someone has learned and noted it; see count_tokens. Thread-safe.
  std::optional<std::uint32_t> tokens_added_by_llama_tokenize() const;
  void note_tokens_added_by_llama_tokenize(std::uint32_t count);

  // Sends a one-token request with a one-space prompt to each of the first min(`count`,
  // `slot_count`) slots, one after the other, skipping busy slots; each waits at most 750 ms for
  // its answer. A warmed slot no longer holds the prompt of the cache key recorded for it, so
  // that key is forgotten. Never fails: problems are logged at debug level.
  boost::asio::awaitable<void> warm_hot_slots(std::uint16_t count);

  async::ChildProcess child;  // its whole process group is killed when the server is released
  std::string base_url;       // "http://127.0.0.1:{port}"
  // The server's own client for the loopback calls: idle connections closed after 90 s, no
  // overall request time limit, never through a proxy.
  std::shared_ptr<control_plane::HttpClient> client;
  std::vector<std::shared_ptr<async::AsyncMutex>> slots;
  // The cache key last placed in each slot, by slot index.
  async::Guarded<std::map<std::uint32_t, std::string>> slot_cache_keys;
  StandardErrorDrain stderr_task;
  std::uint16_t slot_count;  // the length of `slots`

 private:
  std::string api_key_;            // sent as "Authorization: Bearer {key}"; never logged
  paths::PrivateTempDir key_dir_;  // holds the key file the server read at start
  mutable std::mutex added_tokens_mutex_;
  std::optional<std::uint32_t> tokens_added_by_llama_tokenize_;  // guarded by added_tokens_mutex_
};

}  // namespace zarn::backends
