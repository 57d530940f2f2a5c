/*
 * One catch-all function serves GET, POST, PUT and DELETE: it records the request, picks an
 * answer, logs the request, waits out the answer's delay and then sends the body whole or in
 * pieces. Server threads and test threads share the log, the routes and the stop flag under one
 * mutex. One condition variable announces both a new request and the stop, so its waiters check
 * their own condition and are all notified.
 */
#include "tests/support/fake_control_plane.hpp"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace zarn::test_support {

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char above 127 can be.
std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string route(const std::string& method, const std::string& path) { return method + " " + path; }

}  // namespace

// The comparison is exact and stored names are in lower case, so ask for "content-type":
// "Content-Type" finds nothing. Of repeated headers, the first one is returned.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

FakeControlPlane::FakeControlPlane(const TestCertificate* tls) : https_(tls != nullptr) {
  if (tls != nullptr) {
    server_ = std::make_unique<httplib::SSLServer>(tls->cert.get(), tls->key.get());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) throw std::runtime_error("fake control plane: invalid server set-up");
  server_->set_tcp_nodelay(true);
  // A high request limit and a long idle time keep the server from closing a connection that a
  // test expects to reuse.
  server_->set_keep_alive_max_count(1'000'000);
  server_->set_keep_alive_timeout(120);
  auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest recorded{req.method, req.target, {}, req.body, std::chrono::steady_clock::now()};
    for (const auto& [name, value] : req.headers) {
      // httplib adds these for its own bookkeeping; they never crossed the wire.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
      recorded.headers.emplace_back(lower(name), value);
    }
    // The answer is chosen before the request is logged, so a handler that reads the log does not
    // find its own request there. Logging still comes before the delay, so a test can see a long
    // poll arrive while it is held.
    ScriptedResponse reply = answer(recorded);
    {
      std::lock_guard lock(mutex_);
      log_.push_back(recorded);
    }
    changed_.notify_all();
    // The fake is stopping, so the held request ends with 503 instead of its scripted answer.
    if (!hold(reply.delay)) {
      res.status = 503;
      return;
    }
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    if (reply.chunks.empty()) {
      res.set_content(reply.body, reply.content_type.c_str());
      return;
    }
    // The provider runs after this function has returned, so it must own the pieces and cannot
    // refer to the local reply.
    auto chunks = std::make_shared<std::vector<std::string>>(std::move(reply.chunks));
    const auto interval = reply.chunk_interval;
    res.set_chunked_content_provider(reply.content_type, [this, chunks, interval, next = std::size_t{0}](
                                                             std::size_t, httplib::DataSink& sink) mutable {
      // The first piece goes out at once, and each later call waits first, the one that ends the
      // body included: two pieces 50 ms apart finish after about 100 ms. Returning false breaks
      // off the response.
      if (next > 0 && !hold(interval)) return false;
      if (next == chunks->size()) {
        sink.done();
        return true;
      }
      const auto& piece = (*chunks)[next++];
      if (!sink.write(piece.data(), piece.size())) return false;
      std::lock_guard lock(mutex_);
      ++chunks_sent_;
      return true;
    });
  };
  server_->Get(".*", serve);
  server_->Post(".*", serve);
  server_->Put(".*", serve);
  server_->Delete(".*", serve);
  // Binding happens before the thread starts, so the port is known and a failure can be thrown to
  // the test. The constructor then waits until the server runs, so a client can connect as soon as
  // it returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake control plane: cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::yield();
}

// The flag is set and announced before the server stops, because join() would otherwise last as
// long as the longest held answer. Setting it under the mutex keeps a thread about to wait from
// missing the notification.
FakeControlPlane::~FakeControlPlane() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_->stop();
  thread_.join();
}

std::string FakeControlPlane::base_url(std::string_view host) const {
  const bool ipv6 = host.find(':') != std::string_view::npos;
  return std::string(https_ ? "https://" : "http://") + (ipv6 ? "[" : "") + std::string(host) + (ipv6 ? "]" : "") +
         ":" + std::to_string(port_);
}

// Replaces what was left of an earlier script for the route. An empty list lets the route's
// handlers answer again.
void FakeControlPlane::script(const std::string& method, const std::string& path,
                              std::vector<ScriptedResponse> answers) {
  std::lock_guard lock(mutex_);
  scripts_[route(method, path)] = std::move(answers);
}

void FakeControlPlane::respond(const std::string& method, const std::string& path, ScriptedResponse answer) {
  script(method, path, {std::move(answer)});
}

void FakeControlPlane::handle(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[route(method, path)] = std::move(handler);
}

void FakeControlPlane::handle_prefix(const std::string& method, const std::string& prefix, Handler handler) {
  std::lock_guard lock(mutex_);
  prefix_handlers_[route(method, prefix)] = std::move(handler);
}

std::vector<RecordedRequest> FakeControlPlane::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::size_t FakeControlPlane::request_count() const {
  std::lock_guard lock(mutex_);
  return log_.size();
}

std::size_t FakeControlPlane::chunks_sent() const {
  std::lock_guard lock(mutex_);
  return chunks_sent_;
}

// The count covers the fake's whole life, so to wait for one more request, pass request_count() +
// 1.
bool FakeControlPlane::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return log_.size() >= count; });
}

// A script wins over an exact handler, which wins over a prefix handler; a route with none of them
// gets 404.
ScriptedResponse FakeControlPlane::answer(const RecordedRequest& request) {
  const auto path = request.path.substr(0, request.path.find('?'));
  const auto key = route(request.method, path);
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    if (auto it = scripts_.find(key); it != scripts_.end() && !it->second.empty()) {
      ScriptedResponse next = it->second.front();
      // The last answer is kept so that it repeats: a script of A, B gives A, B, B.
      if (it->second.size() > 1) it->second.erase(it->second.begin());
      return next;
    }
    if (auto it = handlers_.find(key); it != handlers_.end()) {
      handler = it->second;
    } else {
      // Routes sort by method, then prefix: the last match in order is the longest prefix.
      for (const auto& [prefix_route, prefix_handler] : prefix_handlers_) {
        if (key.starts_with(prefix_route)) handler = prefix_handler;
      }
    }
  }
  // The handler is a copy called without the mutex, so it may itself script routes or read the log
  // without a deadlock.
  if (handler) return handler(request);
  return {.status = 404, .body = R"({"error":"not found"})"};
}

// Returns true when the delay ran its full length and false when the stop cut it short.
bool FakeControlPlane::hold(std::chrono::milliseconds delay) {
  if (delay <= std::chrono::milliseconds::zero()) return true;
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, delay, [&] { return stopping_; });
}

// The port in the address stays zero, so the kernel picks a free one, and getsockname then reads
// which. Closing the socket without listening leaves connections to that port refused.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("closed_port: cannot bind");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace zarn::test_support
