/*
 * Starts llama-server processes on loopback ports and shares each one among the callers that ask
 * for the same model and context size. A request looks in the table of running servers first; on a
 * miss it takes the start lock of its key, looks again, spawns, and enters the server in the table
 * unless the model was released meanwhile. Spawning hands the server its key in a file, drains its
 * standard error and races health polling against its exit. Ownership is shared, so a server taken
 * out of the table lives on while a caller still holds it.
 */
#include "src/backends/llama/llama_server_pool.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <sys/random.h>

#include <algorithm>
#include <array>

#include "core/crypto/digest.hpp"
#include "core/error/error.hpp"
#include "core/text/text.hpp"
#include "src/async/offload.hpp"
#include "src/async/time.hpp"
#include "src/backends/llama/tool_output.hpp"
#include "src/control_plane/agent_error.hpp"
#include "src/paths/file_calls_off_thread.hpp"

namespace zarn::backends {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using model_cache::ModelSource;

namespace {

constexpr std::chrono::milliseconds kHealthPollInterval{250};

// Keys are "{descriptor}:ctx={context size}" (llama_server_key). A path may itself hold ":ctx=",
// so only digits after a model's prefix tell its keys from those of a descriptor that merely
// begins the same way.
std::string model_key_prefix(const ModelSource& source) { return source.descriptor() + ":ctx="; }

// With the prefix "m:ctx=", the key "m:ctx=4096" matches, while "m:ctx=1:ctx=4096" does not: it
// belongs to the descriptor "m:ctx=1".
bool is_key_of_model(std::string_view key, std::string_view prefix) {
  if (!key.starts_with(prefix)) return false;
  const std::string_view context_size = key.substr(prefix.size());
  return !context_size.empty() && context_size.find_first_not_of("0123456789") == std::string_view::npos;
}

// 32 bytes from the operating system's random source, as hex.
std::string random_server_key() {
  std::array<std::uint8_t, 32> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // The call may be interrupted by a signal or give fewer bytes than asked for, so each round
    // asks only for the part still missing.
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error("the operating system's random source failed");
    filled += static_cast<std::size_t>(n);
  }
  return crypto::to_hex(bytes);
}

// Takes the pipe and the tail by value, so that both live in the coroutine for as long as it
// reads, after the function that spawned it has returned.
asio::awaitable<void> read_standard_error(async::Pipe pipe, std::shared_ptr<StandardErrorTail> tail) {
  std::array<char, 4096> buffer{};
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await pipe.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    // Bytes that arrive together with an error are kept before the error, or the end of the pipe,
    // ends the reading.
    if (n > 0) tail->append(std::string_view(buffer.data(), n));
    if (ec) co_return;
  }
}

// One health request; the text of why it was not ready, none when it was.
asio::awaitable<std::optional<std::string>> health_failure(control_plane::HttpClient& client, std::string url) {
  control_plane::HttpResponse response;
  control_plane::HttpRequest health{.method = "GET", .url = std::move(url)};
  std::exception_ptr failure;
  try {
    response = co_await client.send(std::move(health));
  } catch (...) {
    // A handler cannot co_await, so the exception is carried out of it. It becomes text rather
    // than a throw because the || in the readiness wait goes on until one side succeeds: a throw
    // would leave it waiting for the deadline.
    failure = std::current_exception();
  }
  if (failure) {
    co_await async::throw_if_cancelled();
    co_return format_error_chain(failure);
  }
  // Any 2xx status means ready; another one, such as 503, becomes the reason and the caller polls
  // again.
  if (response.status >= 200 && response.status < 300) co_return std::nullopt;
  co_return "health returned " + control_plane::http_status_text(response.status);
}

// The readiness wait. A server that is not ready is killed at once, so that the wait for its exit
// that races this one ends too; why it was not ready is left in `failure`.
asio::awaitable<void> ready_or_killed(std::shared_ptr<control_plane::HttpClient> client, std::string base_url,
                                      std::chrono::nanoseconds limit, async::ChildProcess& child,
                                      std::exception_ptr& failure) {
  // The reason goes into `failure` and the coroutine returns normally, since || counts only a
  // normal return as the end of the race.
  std::exception_ptr caught;
  try {
    co_await wait_for_llama_server_ready(std::move(client), std::move(base_url), limit);
  } catch (...) {
    caught = std::current_exception();
  }
  if (!caught) co_return;
  co_await async::throw_if_cancelled();  // the server exited first
  failure = caught;
  child.kill();
}

// Any exit before readiness counts as a failure, even with status 0. The text is returned, not
// thrown, so that this side can win the race.
asio::awaitable<std::string> exited_before_ready(async::ChildProcess& child) {
  const async::ExitStatus status = co_await child.wait();
  co_return "server exited with " + status.to_string();
}

}  // namespace

// Values are taken as they stand: a parallel count of 0, for one, is raised to 1 only where it is
// used.
LlamaServerConfig LlamaServerConfig::from_cli(const config::Cli& cli) {
  return {
      .llama_server_path = cli.llama_server_path,
      .gpu_layers = cli.gpu_layers,
      .llama_rpc_servers = cli.llama_rpc_servers,
      .llama_tensor_split = cli.llama_tensor_split,
      .llama_cache_type_k = cli.llama_cache_type_k,
      .llama_cache_type_v = cli.llama_cache_type_v,
      .llama_draft_model_path = cli.llama_draft_model_path,
      .llama_draft_model_map = cli.llama_draft_model_map,
      .llama_batch_size = cli.llama_batch_size,
      .llama_ubatch_size = cli.llama_ubatch_size,
      .threads = cli.threads,
      .llama_server_parallel = cli.llama_server_parallel,
      .llama_flash_attn = cli.llama_flash_attn,
      .llama_server_cont_batching = cli.llama_server_cont_batching,
      .llama_auto_draft_model = cli.llama_auto_draft_model,
  };
}

void StandardErrorTail::append(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  // A chunk that fills the limit by itself replaces all that was held, and only its end is kept.
  if (bytes.size() >= kKeptBytes) {
    bytes_.assign(bytes.substr(bytes.size() - kKeptBytes));
    return;
  }
  const std::size_t total = bytes_.size() + bytes.size();
  // The oldest bytes go first: with a limit of 10, 8 bytes held and 5 arriving, the total is 13
  // and the first 3 are erased.
  if (total > kKeptBytes) bytes_.erase(0, total - kKeptBytes);
  bytes_.append(bytes);
}

std::string StandardErrorTail::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

// The pipe has to be read for as long as the server runs, since a full pipe would block the
// server's next write. The tail is shared with the reading task, and joining the returned task
// waits until the pipe has ended.
StandardErrorDrain drain_standard_error(const asio::any_io_executor& executor, async::Pipe pipe) {
  auto tail = std::make_shared<StandardErrorTail>();
  async::TaskHandle task = async::spawn(executor, read_standard_error(std::move(pipe), tail), "llama-server stderr");
  return {std::move(task), std::move(tail)};
}

// The key is passed as a file path, so the key itself does not appear on the command line. The
// "--parallel" value is raised to at least 1 in the same way as the slot count in spawn; the two
// must agree, or the slot locks would not match the server's slots.
ArgList llama_server_args(const LlamaServerConfig& config, std::uint16_t port, std::uint32_t context_size,
                          const ModelSource& source, const std::filesystem::path& api_key_file,
                          const std::optional<std::filesystem::path>& draft_model) {
  ArgList args{"--host",     "127.0.0.1",
               "--port",     std::to_string(port),
               "--ctx-size", std::to_string(context_size),
               "--parallel", std::to_string(std::max<std::uint16_t>(config.llama_server_parallel, 1)),
               "--kv-unified", "--log-disable",
               "--api-key-file", api_key_file.string()};
  if (config.llama_server_cont_batching) args.emplace_back("--cont-batching");
  if (config.threads) args.insert(args.end(), {"--threads", std::to_string(*config.threads)});
  if (config.gpu_layers) args.insert(args.end(), {"--gpu-layers", *config.gpu_layers});
  apply_llama_rpc_args(args, config.llama_rpc_servers, config.llama_tensor_split);
  apply_llama_runtime_tuning_args(args, {.llama_flash_attn = config.llama_flash_attn,
                                         .llama_cache_type_k = config.llama_cache_type_k,
                                         .llama_cache_type_v = config.llama_cache_type_v,
                                         .llama_batch_size = config.llama_batch_size,
                                         .llama_ubatch_size = config.llama_ubatch_size});
  if (draft_model) args.insert(args.end(), {"--model-draft", draft_model->string()});
  apply_llama_model_args(args, source);
  return args;
}

LlamaDraftSettings llama_server_draft_settings(const LlamaServerConfig& config) {
  return {config.llama_draft_model_path, config.llama_draft_model_map, config.llama_auto_draft_model};
}

std::uint16_t reserve_local_port() {
  try {
    asio::io_context io;
    // Port 0 makes the system choose a free port. The listener closes on return, so that the
    // server can bind the port itself.
    asio::ip::tcp::acceptor listener(io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    return listener.local_endpoint().port();
  } catch (...) {
    rethrow_with_context("bind ephemeral localhost port");
  }
}

asio::awaitable<void> wait_for_llama_server_ready(std::shared_ptr<control_plane::HttpClient> client,
                                                  std::string base_url, std::chrono::nanoseconds limit) {
  const auto deadline = async::deadline_after(limit);
  std::optional<std::string> last_error;
  const std::string url = base_url + "/health";
  while (std::chrono::steady_clock::now() < deadline) {
    // The race with the deadline keeps a request that gets no answer from outlasting the limit.
    auto answered = co_await (health_failure(*client, url) || async::sleep_until(deadline));
    if (answered.index() == 1) break;
    // None means ready; otherwise the newest reason is kept for the final error.
    last_error = std::get<0>(std::move(answered));
    if (!last_error) co_return;
    co_await async::sleep_for(kHealthPollInterval);
  }
  // The fallback text is used when no request finished in time, for example with a limit of 0.
  throw Error(last_error.value_or("health did not respond"));
}

// The tables sit behind shared pointers, so copies of the pool work on the same servers and start
// locks.
LlamaServerPool LlamaServerPool::empty(const asio::any_io_executor& executor,
                                       std::shared_ptr<const LlamaServerConfig> config, bool enabled) {
  return {
      .servers = std::make_shared<async::Guarded<ServerTable>>(executor),
      .spawn_locks = std::make_shared<async::Guarded<SpawnLockMap>>(executor),
      .config = std::move(config),
      .enabled = enabled,
  };
}

// Returns null when the pool is disabled or has no configuration. The order of the locks matters:
// the table lock is held only for lookups and for the final entry, so a slow start holds up
// neither callers of running servers nor starts under other keys.
asio::awaitable<std::shared_ptr<LlamaServerProcess>> LlamaServerPool::get_or_spawn(ModelSource source,
                                                                                   std::uint32_t context_size) const {
  if (!enabled || !config) co_return nullptr;
  const std::string key = llama_server_key(source, context_size);
  {
    auto table = co_await servers->lock();
    if (auto found = table->by_key.find(key); found != table->by_key.end()) co_return found->second;
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::shared_ptr<async::AsyncMutex> start_lock;
  {
    auto locks = co_await spawn_locks->lock();
    // The map is locked only long enough to fetch or create this key's mutex; the shared pointer
    // keeps the mutex alive after that.
    auto& entry = (*locks)[key];
    if (!entry) entry = std::make_shared<async::AsyncMutex>(executor);
    start_lock = entry;
  }
  // Held until the function ends. A second caller for the same key waits here and then finds the
  // server in the lookup below, instead of loading the model twice. If the start throws, the lock
  // is released and the next caller makes its own attempt.
  async::AsyncLock starting = co_await start_lock->lock();
  const std::string model = source.descriptor();
  std::uint64_t releases_before = 0;
  {
    auto table = co_await servers->lock();
    if (auto found = table->by_key.find(key); found != table->by_key.end()) co_return found->second;
    // Read under the same lock as the lookup, and compared again after the start. If the count is
    // 2 here and remove_model raises it to 3 while the server loads, the new server is not
    // entered.
    releases_before = table->releases[model];
  }
  std::shared_ptr<LlamaServerProcess> server =
      co_await LlamaServerProcess::spawn(config, std::move(source), context_size, ready_timeout);
  {
    auto table = co_await servers->lock();
    if (table->releases[model] == releases_before) {
      table->by_key[key] = server;
      co_return server;
    }
  }
  // Drops this reference to the unwanted server before the error is built.
  server.reset();
  throw Error(fmt::format("model {} was released while its resident llama.cpp server started", model));
}

asio::awaitable<void> LlamaServerPool::remove(ModelSource source, std::uint32_t context_size) const {
  // Declared outside the locked block, so that the pool's reference is dropped only after the
  // table is unlocked; ending a server then does not hold up other callers.
  std::shared_ptr<LlamaServerProcess> removed;
  {
    auto table = co_await servers->lock();
    const auto found = table->by_key.find(llama_server_key(source, context_size));
    if (found == table->by_key.end()) co_return;
    removed = std::move(found->second);
    table->by_key.erase(found);
  }
}

asio::awaitable<void> LlamaServerPool::remove_model(ModelSource source) const {
  const std::string prefix = model_key_prefix(source);
  std::vector<std::shared_ptr<LlamaServerProcess>> removed;
  {
    auto table = co_await servers->lock();
    // Counted even when no server of the model is running, because one may be starting: its
    // get_or_spawn sees the changed count and gives the server up.
    ++table->releases[source.descriptor()];
    ServerMap& map = table->by_key;
    // Keys are sorted, so those with this prefix stand together. A key of another descriptor among
    // them is skipped rather than ending the scan.
    for (auto entry = map.lower_bound(prefix); entry != map.end() && entry->first.starts_with(prefix);) {
      if (!is_key_of_model(entry->first, prefix)) {
        ++entry;
        continue;
      }
      // Moved out before the erase, so that the servers are let go after the table is unlocked.
      removed.push_back(std::move(entry->second));
      entry = map.erase(entry);
    }
  }
}

// Gives the first server in key order whatever its context size, and never starts one. Keys sort
// as text, so "ctx=16384" comes before "ctx=4096".
asio::awaitable<std::shared_ptr<LlamaServerProcess>> LlamaServerPool::find_running(ModelSource source) const {
  if (!servers) co_return nullptr;
  const std::string prefix = model_key_prefix(source);
  auto table = co_await servers->lock();
  const ServerMap& map = table->by_key;
  for (auto entry = map.lower_bound(prefix); entry != map.end() && entry->first.starts_with(prefix); ++entry) {
    if (is_key_of_model(entry->first, prefix)) co_return entry->second;
  }
  co_return nullptr;
}

// Must keep the form that model_key_prefix builds, or remove_model and find_running would no
// longer find the entries.
std::string llama_server_key(const ModelSource& source, std::uint32_t context_size) {
  return fmt::format("{}:ctx={}", source.descriptor(), context_size);
}

// The key folder, child and drain belong to this coroutine until the LlamaServerProcess at the end
// takes them over, so an error on the way releases what was made so far.
asio::awaitable<std::shared_ptr<LlamaServerProcess>> LlamaServerProcess::spawn(
    std::shared_ptr<const LlamaServerConfig> config, ModelSource source, std::uint32_t context_size,
    std::chrono::nanoseconds ready_timeout) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const std::uint16_t port = reserve_local_port();
  std::string api_key = random_server_key();
  // The key file and the search for a draft model beside the model touch folders that may not
  // answer: both run on the blocking pool, each in its folder's lane.
  paths::PrivateTempDir key_dir = co_await paths::private_temp_dir_with_file("zarn-llama-server-", "api-key", api_key);
  const std::filesystem::path key_file = key_dir.path() / "api-key";
  // Captures copies of the draft settings and the source, because it runs on another thread.
  auto find_draft = [draft = llama_server_draft_settings(*config), source] {
    return llama_draft_model_path_for_source(draft, source);
  };
  const std::optional<std::filesystem::path> draft_model =
      co_await async::offload_in_lane("llama-server files " + source.descriptor(), std::move(find_draft));

  // A server holds its model in memory for as long as it lives: it must not outlive the agent
  // (a killed agent's servers would stay under init, and its next start would add its own).
  const async::Command command{.program = config->llama_server_path,
                               .args = llama_server_args(*config, port, context_size, source, key_file, draft_model),
                               .end_with_agent = true};
  std::optional<async::ChildProcess> child;
  try {
    child.emplace(co_await async::ChildProcess::start(command, {.output = async::Stdio::Null, .error = async::Stdio::Piped}));
  } catch (...) {
    rethrow_with_context(fmt::format("failed to start resident llama.cpp server via {}", config->llama_server_path));
  }
  if (!child->pipes.error) throw Error("failed to capture resident llama.cpp server stderr");
  // Draining begins before the readiness wait, so that output written while the model loads cannot
  // fill the pipe and stall the server.
  StandardErrorDrain drain = drain_standard_error(executor, std::move(*child->pipes.error));
  child->pipes.error.reset();

  std::shared_ptr<control_plane::HttpClient> client;
  try {
    // Proxy settings in the environment are ignored, since these requests go to a server on this
    // machine.
    client = std::make_shared<control_plane::HttpClient>(control_plane::HttpClientSettings{
        .tls = control_plane::InsecureTls{},
        .request_timeout = std::chrono::milliseconds(0),
        .idle_connection_timeout = std::chrono::seconds(90),
        .environment_proxy = false,
    });
  } catch (...) {
    rethrow_with_context("failed to build resident llama.cpp HTTP client");
  }
  const std::string base_url = fmt::format("http://127.0.0.1:{}", port);

  // Set by ready_or_killed when the health wait fails, or by the handler below when the server
  // exits first or the race itself throws.
  std::exception_ptr not_ready;
  try {
    auto ready =
        co_await (ready_or_killed(client, base_url, ready_timeout, *child, not_ready) || exited_before_ready(*child));
    // With not_ready already set, the exit followed from the kill, and its status must not hide
    // the real reason.
    if (!not_ready && ready.index() == 1) throw Error(std::get<1>(std::move(ready)));
  } catch (...) {
    not_ready = std::current_exception();
  }
  if (not_ready) {
    co_await async::throw_if_cancelled();
    // This order completes the error text: once the server has exited its end of the pipe closes,
    // the drain can finish, and only then is the collected output read.
    child->kill();
    co_await child->wait();
    co_await drain.task.join();
    const std::string why = with_caught_exception(
        not_ready, [](const std::exception& e) { return std::string(e.what()); }, std::string("unknown error"));
    throw Error(fmt::format("resident llama.cpp server did not become ready: {}; {}", why,
                            decoded_trimmed(drain.collected->bytes())));
  }

  const std::uint16_t slot_count = std::max<std::uint16_t>(config->llama_server_parallel, 1);
  auto server = std::make_shared<LlamaServerProcess>(executor, std::move(*child), port, std::move(client), slot_count,
                                                     std::move(drain), std::move(api_key), std::move(key_dir));
  // Runs before the server is returned, so get_or_spawn enters it in the table only after this
  // step.
  co_await server->warm_hot_slots(slot_count);
  co_return server;
}

LlamaServerProcess::LlamaServerProcess(const asio::any_io_executor& executor, async::ChildProcess child,
                                       std::uint16_t port, std::shared_ptr<control_plane::HttpClient> client,
                                       std::uint16_t slot_count, StandardErrorDrain stderr_task, std::string api_key,
                                       paths::PrivateTempDir key_dir)
    : child(std::move(child)),
      base_url(fmt::format("http://127.0.0.1:{}", port)),
      client(std::move(client)),
      slot_cache_keys(executor),
      stderr_task(std::move(stderr_task)),
      slot_count(std::max<std::uint16_t>(slot_count, 1)),
      api_key_(std::move(api_key)),
      key_dir_(std::move(key_dir)) {
  // The member is at least 1 even when the parameter is 0, so there is at least one mutex;
  // slot_lock relies on that, as size() - 1 would wrap on an empty list.
  for (std::uint16_t slot = 0; slot < this->slot_count; ++slot) slots.push_back(std::make_shared<async::AsyncMutex>(executor));
}

// The path is appended directly to the base URL, so it must begin with "/". The bearer key is the
// one that spawn wrote to the server's key file.
control_plane::HttpRequest LlamaServerProcess::request(std::string method, std::string_view path,
                                                       std::string body) const {
  control_plane::HttpRequest request{.method = std::move(method), .url = base_url + std::string(path)};
  request.headers.emplace_back("Authorization", "Bearer " + api_key_);
  // Tested before the body is moved into the request below.
  if (!body.empty()) request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  return request;
}

std::shared_ptr<async::AsyncMutex> LlamaServerProcess::slot_lock(std::uint32_t slot) const {
  // A slot number past the end shares the last mutex: with 4 slots, slot 9 gets index 3.
  return slots[std::min<std::size_t>(slot, slots.size() - 1)];
}

}  // namespace zarn::backends
