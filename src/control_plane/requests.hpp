#pragma once
// Every control-plane request: POST or GET walked over the endpoints in failover order, signed
// per attempt when a node secret is given, each outcome reported to the pool and the status
// file, the first 2xx answer returned. Failover happens on a transport failure and on 408,
// 500, 502, 503 and 504; any other non-2xx status ends the call with AgentError.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error/error.hpp"
#include "core/text/text.hpp"
#include "core/wire/codec.hpp"
#include "src/control_plane/agent_error.hpp"
#include "src/control_plane/http_client.hpp"
#include "src/control_plane/pool.hpp"

namespace zarn::control_plane {

// The base URL without trailing "/" and the path without leading "/", joined by one "/".
std::string format_control_plane_url(std::string_view base_url, std::string_view path);

// A POST with "content-type: application/json" whatever the body, plus the node headers when
// `node_secret` is given.
HttpRequest signed_post(std::string url, const std::optional<std::string>& node_secret, std::string body);
HttpRequest signed_get(std::string url, const std::optional<std::string>& node_secret);

using HttpClientHandle = std::shared_ptr<HttpClient>;
using PoolHandle = std::shared_ptr<ControlPlanePool>;

// The 2xx answer, its body not yet looked at. Throws "no control plane endpoints are
// configured", "request to {url} failed" over the transport error, or AgentError.
boost::asio::awaitable<HttpResponse> post_with_failover(HttpClientHandle client, PoolHandle pool, std::string path,
                                                        std::string body, std::optional<std::string> node_secret);
boost::asio::awaitable<HttpResponse> get_with_failover_signed(HttpClientHandle client, PoolHandle pool,
                                                              std::string path,
                                                              std::optional<std::string> node_secret);

// The same GET, its 2xx answer's body left for the caller to read as it arrives (a download
// read under the caller's own cap). A failing answer's body is read only as far as AgentError keeps it.
boost::asio::awaitable<HttpStream> get_stream_with_failover_signed(HttpClientHandle client, PoolHandle pool,
                                                                   std::string path,
                                                                   std::optional<std::string> node_secret);

// The body of a 2xx answer read as `T` and passed to `check`, which throws for a value the
// caller cannot take; throws "failed to decode JSON response from {url}" over either failure.
template <class T, class Check>
T decode_json_response(const HttpResponse& response, Check check) {
  return with_context("failed to decode JSON response from " + text::mask_url_credentials(response.url), [&] {
    T answer = wire::from_json<T>(response.read_body());
    check(std::as_const(answer));
    return answer;
  });
}

template <class T>
T decode_json_response(const HttpResponse& response) {
  return decode_json_response<T>(response, [](const T&) {});
}

// The record written as compact JSON and POSTed; the answer read as `Answer`.
template <class Answer, class Request>
boost::asio::awaitable<Answer> post_json(HttpClientHandle client, PoolHandle pool, std::string path,
                                         const Request& request, std::optional<std::string> node_secret) {
  std::string body = wire::to_json(request);
  auto response = co_await post_with_failover(std::move(client), std::move(pool), std::move(path), std::move(body),
                                               std::move(node_secret));
  Answer answer = decode_json_response<Answer>(response);
  co_return answer;
}

// The record POSTed as JSON; the answer's body is not read.
template <class Request>
boost::asio::awaitable<void> post_empty(HttpClientHandle client, PoolHandle pool, std::string path,
                                        const Request& request, std::optional<std::string> node_secret) {
  std::string body = wire::to_json(request);
  co_await post_with_failover(std::move(client), std::move(pool), std::move(path), std::move(body),
                              std::move(node_secret));
}

template <class Answer>
boost::asio::awaitable<Answer> get_json_with_failover(HttpClientHandle client, PoolHandle pool, std::string path,
                                                      std::optional<std::string> node_secret) {
  auto response =
      co_await get_with_failover_signed(std::move(client), std::move(pool), std::move(path), std::move(node_secret));
  Answer answer = decode_json_response<Answer>(response);
  co_return answer;
}

// A signed GET whose 2xx body is returned as text (invalid UTF-8 replaced); throws "failed to
// read text response from {url}".
boost::asio::awaitable<std::string> get_text_with_node_auth(HttpClientHandle client, PoolHandle pool,
                                                            std::string path, std::string node_secret);
// A signed POST of raw bytes (still labelled application/json); the answer is not read.
boost::asio::awaitable<void> post_bytes_with_node_auth(HttpClientHandle client, PoolHandle pool, std::string path,
                                                       std::string body, std::string node_secret);

}  // namespace zarn::control_plane
