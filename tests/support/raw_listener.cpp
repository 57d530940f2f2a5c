/*
 * Runs one thread that accepts connections and serves them one at a time: read the head, count its
 * bytes, let the answer write, close. The destructor raises stopping_ and joins that thread, so an
 * answer has to return before the listener can go away. The address lookup at the end stands apart
 * from the listener.
 */
#include "tests/support/raw_listener.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace zarn::test_support {

RawListener::RawListener(const std::string& address, Answer answer) : address_(address), answer_(std::move(answer)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the kernel picks a free one; getsockname then overwrites this struct
  // with the port chosen.
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  socklen_t length = sizeof bound;
  if (listen_fd_ < 0 || ::inet_pton(AF_INET, address.c_str(), &bound.sin_addr) != 1 ||
      ::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    // The destructor does not run for a constructor that throws, so the socket is closed here.
    if (listen_fd_ >= 0) ::close(listen_fd_);
    throw std::runtime_error("raw listener: cannot listen on " + address);
  }
  port_ = ntohs(bound.sin_port);
  // Started last, once the socket is listening and the port is known.
  thread_ = std::thread([this] { serve(); });
}

RawListener::~RawListener() {
  stopping_ = true;
  // Join before closing, or the thread could still be polling a descriptor number that has been
  // reused.
  thread_.join();
  ::close(listen_fd_);
}

std::string RawListener::authority() const { return address_ + ":" + std::to_string(port_); }

bool RawListener::write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // One send may take only part of the bytes. MSG_NOSIGNAL turns a closed peer into an error
    // return instead of a SIGPIPE that would end the test process.
    const ssize_t written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

void RawListener::serve() {
  while (!stopping_) {
    pollfd waiting{.fd = listen_fd_, .events = POLLIN, .revents = 0};
    // The 50 ms limit is what lets an idle listener notice stopping_.
    if (::poll(&waiting, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve_connection(fd);
    ::close(fd);
  }
}

// Reads up to the end of the request head (or the peer's close, or a quiet second), then answers.
void RawListener::serve_connection(int fd) {
  std::string head;
  char buffer[4096];
  // The search covers the whole head, so an end marker split over two reads is still found.
  while (!stopping_ && head.find("\r\n\r\n") == std::string::npos) {
    pollfd readable{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&readable, 1, 1000) <= 0) break;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    bytes_ += static_cast<std::size_t>(got);
    head.append(buffer, static_cast<std::size_t>(got));
  }
  // A connection that sent nothing gets no answer, but a partial head does.
  if (answer_ && !head.empty()) answer_(fd);
}

// Takes the first match in the system's order; none when the lookup fails or no interface fits.
std::optional<std::string> non_loopback_ipv4_address() {
  ifaddrs* interfaces = nullptr;
  if (::getifaddrs(&interfaces) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (const ifaddrs* entry = interfaces; entry != nullptr && !found; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) found = text;
  }
  ::freeifaddrs(interfaces);
  return found;
}

}  // namespace zarn::test_support
