#pragma once
// Runs every transfer of one HTTP client on one libcurl multi handle, driven by the reactor of
// the io_context its requests come from: curl's sockets and its timer are waits on that context,
// so a request goes out from the thread that asked for it and its answer is read by the one that
// wakes for it, with no thread of the client's own to wake on the way. Every curl call is made
// under one lock; a command given while that lock is held by the same thread (a sink reacting
// to its transfer) waits until the call in progress returns. Outcomes go to a TransferSink,
// called under the lock.
//
//   start ──► resolving ──► connected ──► head ──► body ... ──► end
//                  │             │           │                  ▲
//      cancel ─────┴─ (dropped when its socket would open)       │
//                                └─ cancel: removed at once ────┘ (no end reported)
//
// An engine serves one io_context at a time. When that context ends, its transfers end with an
// error and the engine lets go of everything it held there; a later request may come from
// another context. A request from a second context while the first still has transfers fails.

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/control_plane/root_store.hpp"
#include "src/control_plane/signing.hpp"

namespace zarn::control_plane::detail {

struct TlsPolicy {
  // Null in the insecure mode: no certificate is checked and none is reported.
  std::shared_ptr<const RootCertStore> roots;
  // Leaf-certificate SHA-256 pins (lower-case hex); empty means chain and name checks alone.
  std::vector<std::string> pins;
};

struct EngineSettings {
  TlsPolicy tls;
  std::chrono::milliseconds request_timeout;
  std::chrono::seconds idle_connection_timeout;
  std::size_t error_body_limit;  // see HttpClientSettings
  bool environment_proxy = true;  // see HttpClientSettings
};

struct TransferRequest {
  std::string method;
  std::string url;
  HeaderList headers;
  std::string body;
};

struct ResponseHead {
  std::uint16_t status = 0;
  std::string url;  // the effective URL
  HeaderList headers;
  std::optional<std::string> peer_certificate;  // DER of the server's leaf, verified modes only
};

// What a sink did with body bytes: took them; left them undelivered, the transfer paused until
// `resume`; or took what it wanted of them, the transfer to end there as a success.
enum class BodyAction { Take, Pause, Stop };

// Receives one transfer's outcome under the engine's lock; implementations must not block and
// must hand results on by posting, never by running a waiting coroutine in place.
class TransferSink {
 public:
  virtual ~TransferSink() = default;
  // The final response's status and headers, before any body byte.
  virtual void on_head(ResponseHead head) = 0;
  virtual BodyAction on_body(std::string_view bytes) = 0;
  // The end of the transfer: none on success, else the failure text. Not called for a
  // cancelled transfer.
  virtual void on_end(std::optional<std::string> error) = 0;
};

struct Transfer;
struct Reactor;
struct SocketWatch;

// Thread-safe: every public method may be called from any thread. Made with make_shared (its
// waits hold it weakly).
class CurlEngine : public std::enable_shared_from_this<CurlEngine> {
 public:
  explicit CurlEngine(EngineSettings settings);  // throws zarn::Error when curl cannot start
  ~CurlEngine();
  CurlEngine(const CurlEngine&) = delete;
  CurlEngine& operator=(const CurlEngine&) = delete;

  std::uint64_t next_id() noexcept;
  // Starts the transfer on the io_context `executor` belongs to; after shutdown, or when the
  // engine serves another context's transfers, it ends at once with an error.
  void start(const boost::asio::any_io_executor& executor, std::uint64_t id, TransferRequest request,
             std::shared_ptr<TransferSink> sink);
  // Drops the transfer without reporting its end; unknown or finished ids are ignored.
  void cancel(std::uint64_t id);
  // Continues a transfer that its sink paused.
  void resume(std::uint64_t id);
  // Ends every transfer with an error and lets go of the context. Idempotent.
  void shutdown();

  const EngineSettings& settings() const noexcept { return settings_; }

  // Called by the context's end (see the registry in the source): ends the transfers of
  // `context` with an error and drops every wait the engine has there.
  void detach(const boost::asio::execution_context& context);

  // For libcurl's socket and timer callbacks, which run under the lock.
  int watch_socket(int socket, int what);
  void set_timer(long timeout_ms);

 private:
  struct Start {
    boost::asio::any_io_executor executor;
    std::uint64_t id;
    TransferRequest request;
    std::shared_ptr<TransferSink> sink;
  };
  struct Cancel {
    std::uint64_t id;
  };
  struct Resume {
    std::uint64_t id;
  };
  using Command = std::variant<Start, Cancel, Resume>;

  // Runs `command` now, or after the curl call this thread is inside returns.
  void submit(Command command);
  // Runs `step` under the lock (held by the caller), then whatever it left to do: commands given
  // meanwhile, transfers curl wants driven at once, finished transfers, a shutdown.
  template <class Step>
  void drive(Step&& step);
  void apply(Start& command);
  void apply(const Cancel& command);
  void apply(const Resume& command);
  void bind(const boost::asio::any_io_executor& executor);
  void arm(int socket, SocketWatch& watch);
  void on_socket_ready(int socket, std::uint64_t generation, int direction, const boost::system::error_code& error);
  void on_timer(std::uint64_t generation);
  void finish_done_transfers();
  // Ends every transfer with an error and drops the reactor's waits. Under the lock.
  void end_everything();
  Transfer* find(std::uint64_t id);
  void remove(Transfer* transfer);

  const EngineSettings settings_;
  void* multi_;  // CURLM*, kept out of this header
  std::atomic<std::uint64_t> last_id_{0};
  std::mutex mutex_;
  // The rest is guarded by mutex_.
  bool stopping_ = false;
  std::vector<Command> deferred_;
  std::vector<std::unique_ptr<Transfer>> transfers_;
  std::unique_ptr<Reactor> reactor_;  // the waits on the context served; none before the first start
  std::uint64_t last_generation_ = 0;  // of the reactor's waits
  // Easy handles of finished transfers, reset, for the next ones: a new handle costs libcurl
  // its allocations and defaults every time.
  static constexpr std::size_t kIdleEasyHandles = 8;
  std::vector<void*> idle_easy_;  // CURL*
};

}  // namespace zarn::control_plane::detail
