#pragma once
// The HTTP(S) client of the agent: HTTP/1.1 over libcurl with pooled connections, one engine
// thread per client, each request an awaitable that honours cancellation (an abandoned request
// is dropped at once and its connection closed). In the verifying modes each response carries
// the server's leaf certificate, on reused connections too. Without TLS a request only ever
// reaches this machine: a peer that is not a loopback address gets no byte of it.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/control_plane/root_store.hpp"
#include "src/control_plane/signing.hpp"

namespace zarn::control_plane {

namespace detail {
class CurlEngine;
class StreamSink;
}  // namespace detail

// Chain and host name checked against `roots`; with pins, the leaf's SHA-256 must also be one
// of them (lower-case hex, as normalize_sha256_pin gives them).
struct VerifiedTls {
  std::shared_ptr<const RootCertStore> roots;
  std::vector<std::string> pins;
};
// No certificate is checked at all (local development only).
struct InsecureTls {};

// How much of a body `send` reads when the status is not 2xx. An error body is only ever shown
// cut to a few KiB, so reading on would let a peer make the client take megabytes for nothing.
inline constexpr std::size_t kErrorBodyReadLimit = 8 * 1024;

// The most of a 2xx body that `send` holds in memory. The largest answer the agent takes whole
// is a claimed job with its prompts, a few MiB at most; beyond this a peer could only be filling
// the node's memory, so the request fails there.
inline constexpr std::size_t kBufferedBodyLimit = 32 * 1024 * 1024;

struct HttpClientSettings {
  std::variant<VerifiedTls, InsecureTls> tls;
  std::chrono::milliseconds request_timeout{std::chrono::seconds(15)};  // the whole exchange
  std::chrono::seconds idle_connection_timeout{90};
  std::size_t body_limit = kBufferedBodyLimit;
  std::size_t error_body_limit = kErrorBodyReadLimit;
  // Whether the proxy of http_proxy, https_proxy and ALL_PROXY is used for https requests to
  // other hosts (operators behind proxies rely on it for the control plane). Requests without
  // TLS and requests to a loopback host never go through a proxy.
  bool environment_proxy = true;
};

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string url;
  HeaderList headers;
  std::string body;
};

// A header value by case-insensitive name.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name);

struct HttpResponse {
  std::uint16_t status = 0;
  std::string url;     // the URL that answered
  HeaderList headers;  // names in lower case
  std::optional<std::string> peer_certificate;  // DER of the server's leaf (verified TLS only)
  // For a status outside 200-299, only its first `error_body_limit` bytes: the transfer ends
  // there and its connection is closed.
  std::string body;
  // Set when the status and headers arrived but the body could not be read in full, or a 2xx
  // body grew beyond `body_limit` (the transfer ends there; nothing of it is kept).
  std::optional<std::string> body_error;

  // The whole body; throws zarn::Error with the read failure when it could not be read.
  const std::string& read_body() const;
};

// A response whose body arrives piece by piece. Destroying it abandons the transfer.
// Not thread-safe: one coroutine reads it.
class HttpStream {
 public:
  HttpStream() = default;
  HttpStream(std::shared_ptr<detail::StreamSink> sink, std::uint16_t status, std::string url, HeaderList headers,
             std::optional<std::string> peer_certificate);
  HttpStream(HttpStream&&) noexcept = default;
  HttpStream& operator=(HttpStream&&) noexcept;
  ~HttpStream();

  std::uint16_t status() const noexcept { return status_; }
  const std::string& url() const noexcept { return url_; }
  const HeaderList& headers() const noexcept { return headers_; }
  const std::optional<std::string>& peer_certificate() const noexcept { return peer_certificate_; }

  // The next piece of the body as the server sent it, none at its end; throws zarn::Error when
  // the transfer fails. Reading slowly pauses the transfer instead of buffering without bound.
  boost::asio::awaitable<std::optional<std::string>> next_chunk();

 private:
  void abandon() noexcept;

  std::shared_ptr<detail::StreamSink> sink_;
  std::uint16_t status_ = 0;
  std::string url_;
  HeaderList headers_;
  std::optional<std::string> peer_certificate_;
};

// The body of a failing streamed answer as text (invalid UTF-8 replaced), read no further than
// `max_bytes`; empty when it cannot be read.
boost::asio::awaitable<std::string> read_error_body(HttpStream& stream, std::size_t max_bytes);

// Thread-safe: any number of coroutines on any threads and io_contexts may send at once; shared
// by handle. Each answer is handed to the executor of the coroutine that asked for it.
class HttpClient {
 public:
  // Throws zarn::Error "failed to build HTTP client" over the cause.
  explicit HttpClient(HttpClientSettings settings);
  // Ends the requests still in flight with an error; returns without waiting for a name lookup.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The whole exchange; a transport failure (connection, TLS, time-out, a header the client
  // refuses) throws zarn::Error, any HTTP status is an answer.
  boost::asio::awaitable<HttpResponse> send(HttpRequest request);
  // Completes when the status and headers have arrived; the body follows through the stream.
  boost::asio::awaitable<HttpStream> open_stream(HttpRequest request);

  // Whether responses carry the server's leaf certificate (the verifying modes).
  bool reports_peer_certificate() const noexcept;
  // The trust anchors the verifying modes check against (0 in the insecure mode).
  std::size_t trust_anchor_count() const;

 private:
  std::shared_ptr<detail::CurlEngine> engine_;
};

}  // namespace zarn::control_plane
