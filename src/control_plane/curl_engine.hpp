#pragma once
// The thread that owns one libcurl multi handle and runs every transfer of one HTTP client.
// Other threads only queue commands (start, cancel, resume) and wake it; every curl call stays
// on this thread, so a stall inside curl never holds up the tasks that asked. Outcomes go to a
// TransferSink, called on this thread.
//
//   start ──► queued ──► resolving ──► connected ──► head ──► body ... ──► end
//   cancel, at any step before the end: the transfer is removed at once (no end reported)
//
// Every transfer leaves a name lookup still in progress to finish alone when it ends (a
// time-out or a cancel): libcurl would otherwise wait for it on this thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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
  std::size_t body_limit;        // see HttpClientSettings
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

// Receives one transfer's outcome on the engine thread; implementations must not block and must
// hand results on by posting, never by running a waiting coroutine in place.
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

// Thread-safe: every public method may be called from any thread but the engine's own (a sink
// may call cancel and resume, never shutdown).
class CurlEngine {
 public:
  explicit CurlEngine(EngineSettings settings);  // throws zarn::Error when curl cannot start
  // Shuts down; returns without waiting for a name lookup in progress.
  ~CurlEngine();
  CurlEngine(const CurlEngine&) = delete;
  CurlEngine& operator=(const CurlEngine&) = delete;

  std::uint64_t next_id() noexcept;
  // Queues the transfer; after shutdown it ends at once with an error.
  void start(std::uint64_t id, TransferRequest request, std::shared_ptr<TransferSink> sink);
  // Drops the transfer without reporting its end; unknown or finished ids are ignored.
  void cancel(std::uint64_t id);
  // Continues a transfer that its sink paused.
  void resume(std::uint64_t id);
  // Ends every transfer with an error and stops the thread. Idempotent.
  void shutdown();

  const EngineSettings& settings() const noexcept { return settings_; }

 private:
  struct Start {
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

  void enqueue(Command command);
  void run();
  void apply(Start& command);
  void apply(const Cancel& command);
  void apply(const Resume& command);
  void finish_done_transfers();
  Transfer* find(std::uint64_t id);
  void remove(Transfer* transfer);

  const EngineSettings settings_;
  void* multi_;  // CURLM*, kept out of this header
  std::atomic<std::uint64_t> last_id_{0};
  std::mutex mutex_;
  std::vector<Command> queue_;  // guarded by mutex_
  bool stopping_ = false;       // guarded by mutex_
  // Engine thread only (and the destructor, once the thread has ended).
  std::vector<std::unique_ptr<Transfer>> transfers_;
  // Easy handles of finished transfers, reset, for the next ones: a new handle costs libcurl
  // its allocations and defaults every time.
  static constexpr std::size_t kIdleEasyHandles = 8;
  std::vector<void*> idle_easy_;  // CURL*
  std::thread thread_;
};

}  // namespace zarn::control_plane::detail
