#pragma once
// A bare TCP listener for what must, or must never, reach a peer: it counts the bytes every
// connection sends, and answers each request head with whatever bytes a test gives it (a
// broken response, an endless body) or with nothing, then closes. Also: an IPv4 address of
// this host that is not a loopback address, for a peer that is off the host as far as the
// agent can tell.

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace zarn::test_support {

class RawListener {
 public:
  // Writes the answer to a connection whose request head has been read; may write as long as
  // the peer reads.
  using Answer = std::function<void(int fd)>;

  // Listens on `address` (an IPv4 literal) on a free port. Throws std::runtime_error when it
  // cannot.
  explicit RawListener(const std::string& address = "127.0.0.1", Answer answer = {});
  ~RawListener();
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  int port() const noexcept { return port_; }
  // "address:port".
  std::string authority() const;
  // Every byte received so far, over all connections.
  std::size_t bytes_received() const noexcept { return bytes_.load(); }

  // Writes all of `bytes`; false when the peer went away.
  static bool write_all(int fd, std::string_view bytes);

 private:
  void serve();
  void serve_connection(int fd);

  std::string address_;
  Answer answer_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> bytes_{0};
  std::thread thread_;
};

// An IPv4 address of an interface of this host that is up and is not a loopback address.
std::optional<std::string> non_loopback_ipv4_address();

}  // namespace zarn::test_support
