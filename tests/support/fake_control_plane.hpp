#pragma once
// An in-process control plane for tests, over HTTP or HTTPS (certificates of test_pki), with
// scripted answers per route, per-answer delays, chunked bodies and a log of every request.
// Listens on 127.0.0.1 with TCP_NODELAY (without it every keep-alive exchange costs 40 ms).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/test_pki.hpp"

namespace httplib {
class Server;
}

namespace zarn::test_support {

struct RecordedRequest {
  std::string method;
  std::string path;  // with the query, as sent
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
  std::string body;
  // When the whole request had been read, before it was answered.
  std::chrono::steady_clock::time_point received_at{};

  std::optional<std::string> header(std::string_view name) const;
};

struct ScriptedResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // Further response headers, such as a redirect's Location.
  std::vector<std::pair<std::string, std::string>> headers;
  // Held this long before answering (a long poll); cut short when the fake stops.
  std::chrono::milliseconds delay{0};
  // When not empty, the body is sent chunked, these pieces `chunk_interval` apart.
  std::vector<std::string> chunks;
  std::chrono::milliseconds chunk_interval{0};
};

// Thread-safe: the server runs on its own threads; tests script and inspect from theirs.
class FakeControlPlane {
 public:
  using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

  // Plain HTTP when `tls` is null, else HTTPS with that certificate.
  explicit FakeControlPlane(const TestCertificate* tls = nullptr);
  ~FakeControlPlane();
  FakeControlPlane(const FakeControlPlane&) = delete;
  FakeControlPlane& operator=(const FakeControlPlane&) = delete;

  int port() const noexcept { return port_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT"; `host` replaces 127.0.0.1.
  std::string base_url(std::string_view host = "127.0.0.1") const;

  // Answers to METHOD PATH (without query) in order; the last one repeats. Unscripted routes
  // answer 404.
  void script(const std::string& method, const std::string& path, std::vector<ScriptedResponse> answers);
  void respond(const std::string& method, const std::string& path, ScriptedResponse answer);
  void handle(const std::string& method, const std::string& path, Handler handler);
  // Answers METHOD requests whose path (without query) begins with `prefix` and that no exact
  // route takes; of several prefixes that match, the longest answers.
  void handle_prefix(const std::string& method, const std::string& prefix, Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Pieces of chunked bodies written to a client so far, over all answers.
  std::size_t chunks_sent() const;
  // Waits until `count` requests have arrived (at most `limit`); true when they did.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  ScriptedResponse answer(const RecordedRequest& request);
  bool hold(std::chrono::milliseconds delay);

  const bool https_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<RecordedRequest> log_;
  std::size_t chunks_sent_ = 0;
  std::map<std::string, std::vector<ScriptedResponse>> scripts_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, Handler> prefix_handlers_;  // by route (method and prefix)
};

// A loopback port with nothing listening on it.
int closed_port();

}  // namespace zarn::test_support
