#pragma once
// The resident llama-server processes: the fixed settings they are started with, the pool that
// keeps one ready server per model and context size, and one ready server with its decoding
// slots. What stands here are the records and the empty pool the runtime starts with; servers
// are started, found and removed by the pool's operations.

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/async/async_mutex.hpp"
#include "src/async/guarded.hpp"
#include "src/async/process.hpp"
#include "src/async/process_io.hpp"
#include "src/async/task.hpp"
#include "src/config/cli.hpp"
#include "src/control_plane/http_client.hpp"
#include "src/model_cache/model_source.hpp"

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

// The task that reads a child's standard error to its end, and what it has read so far.
struct StandardErrorDrain {
  async::TaskHandle task;
  std::shared_ptr<async::CapturedOutput> collected;
};

// One ready server. Shared by every holder, never copied. Thread-safe through its locks: the
// holder of a slot's lock is the only user of that slot; `slot_cache_keys` has its own lock.
struct LlamaServerProcess {
  // `slot_count` is max(1, `llama_server_parallel`); one slot lock is made per slot.
  LlamaServerProcess(const boost::asio::any_io_executor& executor, async::ChildProcess child, std::uint16_t port,
                     std::shared_ptr<control_plane::HttpClient> client, std::uint16_t slot_count, StandardErrorDrain stderr_task);

  async::ChildProcess child;  // its whole process group is killed when the server is released
  std::string base_url;       // "http://127.0.0.1:{port}"
  // The server's own client for the loopback calls: idle connections closed after 90 s, no
  // overall request time limit.
  std::shared_ptr<control_plane::HttpClient> client;
  std::vector<std::shared_ptr<async::AsyncMutex>> slots;
  // The cache key last placed in each slot, by slot index.
  async::Guarded<std::map<std::uint32_t, std::string>> slot_cache_keys;
  StandardErrorDrain stderr_task;
  std::uint16_t slot_count;  // the length of `slots`
};

// "{descriptor}:ctx={context size}": one model under two context sizes is two servers.
std::string llama_server_key(const model_cache::ModelSource& source, std::uint32_t context_size);

// Copies share all four values. Thread-safe: the maps sit behind their own locks.
struct LlamaServerPool {
  using ServerMap = std::map<std::string, std::shared_ptr<LlamaServerProcess>>;
  // One lock per server key that guards nothing but the right to start that key's server;
  // entries are made on first need and never removed.
  using SpawnLockMap = std::map<std::string, std::shared_ptr<async::AsyncMutex>>;

  // No servers and no spawn locks yet.
  static LlamaServerPool empty(const boost::asio::any_io_executor& executor,
                               std::shared_ptr<const LlamaServerConfig> config, bool enabled);

  std::shared_ptr<async::Guarded<ServerMap>> servers;
  std::shared_ptr<async::Guarded<SpawnLockMap>> spawn_locks;
  // The runtime always gives one; a pool without one serves nothing.
  std::shared_ptr<const LlamaServerConfig> config;
  bool enabled = false;  // `llama_resident_server`
};

}  // namespace zarn::backends
