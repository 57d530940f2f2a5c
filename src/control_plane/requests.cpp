/*
 * Sends one control-plane call to the pool's endpoints in turn until one answers with a 2xx status
 * or the failure is final. The failover functions differ in method, answer type and what they do
 * with the answer, and all run through `walk`. It takes one ordered list from the pool, builds a
 * new request for each endpoint it tries and reports the outcome back to the pool. A transport
 * failure or a retryable status leads to the next endpoint; other statuses, and a failure at the
 * last endpoint, end the call with an exception.
 */
#include "src/control_plane/requests.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <type_traits>

#include "core/json/utf8.hpp"
#include "core/text/text.hpp"
#include "src/config/error_report.hpp"
#include "src/config/logging.hpp"
#include "src/control_plane/signing.hpp"

namespace zarn::control_plane {

namespace asio = boost::asio;

namespace {

enum class Method { Post, Get };

struct WalkMessages {
  const char* transport_failure;
  const char* status_failure;
};

constexpr WalkMessages kPostMessages{"control plane transport failure; rotating to next endpoint",
                                     "control plane request failed; rotating to next endpoint"};
constexpr WalkMessages kGetMessages{"control plane GET transport failure; rotating to next endpoint",
                                    "control plane GET failed; rotating to next endpoint"};

// The client reads a little more of an error body than AgentError keeps, so the cut falls on a
// character boundary of what the peer sent rather than on the read limit.
static_assert(kErrorBodyReadLimit > kMaxErrorBodyBytes + 4);

// Statuses for which another endpoint is tried. Others, such as 401, 404 or 429, count as the
// answer to the call and end the walk.
bool is_retryable(std::uint16_t status) {
  return status == 408 || status == 500 || status == 502 || status == 503 || status == 504;
}

// Called anew for each endpoint, since the authentication headers are computed over the full URL.
// A POST gets a copy of the body, as the walk may need it again; a GET ignores it.
HttpRequest build_request(Method method, std::string url, const std::optional<std::string>& node_secret,
                          const std::string& body) {
  return method == Method::Post ? signed_post(std::move(url), node_secret, body)
                                : signed_get(std::move(url), node_secret);
}

// When the active role did not move, the failed endpoint's own base URL is logged as the next one.
void log_rotation(const char* message, std::string_view url, std::string_view key, std::string_view value,
                  const FailureMark& mark, const std::string& base_url) {
  const auto cooldown = static_cast<float>(std::chrono::duration<double>(mark.cooldown).count());
  spdlog::warn(config::log_line(message, {{"failed_control_plane", url},
                                          {key, value},
                                          {"cooldown_secs", fmt::format("{}", cooldown)},
                                          {"next_control_plane", mark.new_active_base_url.value_or(base_url)}}));
}

// What the walk needs of an answer, for whole answers and for streamed ones.
asio::awaitable<HttpResponse> exchange(HttpClient& client, HttpRequest request, std::type_identity<HttpResponse>) {
  // The type_identity argument carries no data: it selects the overload by the wanted answer type,
  // because functions cannot be overloaded on their return type alone.
  return client.send(std::move(request));
}
asio::awaitable<HttpStream> exchange(HttpClient& client, HttpRequest request, std::type_identity<HttpStream>) {
  return client.open_stream(std::move(request));
}

std::uint16_t status_of(const HttpResponse& response) { return response.status; }
std::uint16_t status_of(const HttpStream& stream) { return stream.status(); }

const std::optional<std::string>& certificate_of(const HttpResponse& response) { return response.peer_certificate; }
const std::optional<std::string>& certificate_of(const HttpStream& stream) { return stream.peer_certificate(); }

// The body of a failing answer for its AgentError; empty when it cannot be read.
asio::awaitable<std::string> error_body(HttpResponse& response) {
  co_return response.body_error ? std::string() : json::utf8::to_valid_lossy(response.body);
}

// A failing streamed answer's body is read only as far as a buffered one.
asio::awaitable<std::string> error_body(HttpStream& stream) { return read_error_body(stream, kErrorBodyReadLimit); }

// Parameters are taken by value so that the coroutine frame owns them; the callers below return
// the awaitable before it has run, and references to their arguments would dangle. The endpoint
// list is a snapshot: role changes made during the walk do not reorder it, and each entry is tried
// at most once.
template <class Answer>
asio::awaitable<Answer> walk(Method method, HttpClientHandle client, PoolHandle pool, std::string path,
                             std::string body, std::optional<std::string> node_secret) {
  const WalkMessages& messages = method == Method::Post ? kPostMessages : kGetMessages;
  const auto endpoints = co_await pool->endpoints_in_failover_order();
  if (endpoints.empty()) throw Error("no control plane endpoints are configured");
  for (std::size_t position = 0; position < endpoints.size(); ++position) {
    const bool last = position + 1 == endpoints.size();
    const auto& endpoint = endpoints[position];
    std::string url = format_control_plane_url(endpoint.base_url, path);
    // `url` is copied into the request, because the error texts and log lines below need it after
    // the request has been moved away.
    HttpRequest request = build_request(method, url, node_secret, body);

    std::optional<Answer> response;
    // The exception is stored and dealt with after the handler, since co_await is not allowed
    // inside a catch block and marking the failure has to await the pool's lock.
    std::exception_ptr transport_failure;
    try {
      Answer answer = co_await exchange(*client, std::move(request), std::type_identity<Answer>{});
      response.emplace(std::move(answer));
    } catch (...) {
      transport_failure = std::current_exception();
    }
    if (transport_failure) {
      // An abandoned call records nothing and tries nothing more.
      const auto state = co_await asio::this_coro::cancellation_state;
      // Tested before the endpoint is marked, so that a caller giving up does not put it into
      // cooldown.
      if (state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(transport_failure);
      const Error error = Error::wrap(transport_failure, "request to " + text::mask_url_credentials(url) + " failed");
      // The last endpoint is recorded but not marked as failed. With a single endpoint this means
      // that the walk never puts it into cooldown.
      if (last) {
        pool->record_transport_error(endpoint.base_url, std::nullopt, format_error_chain(error), std::nullopt);
        throw error;
      }
      const auto mark = co_await pool->mark_failure(endpoint.index);
      // None means that the index is outside the pool's list; the walk then goes on without
      // recording or logging.
      if (!mark) continue;
      pool->record_transport_error(endpoint.base_url, std::nullopt, format_error_chain(error),
                                   mark->new_active_base_url);
      log_rotation(messages.transport_failure, url, "error", config::format_error_detail(error), *mark,
                   endpoint.base_url);
      continue;
    }

    auto observation = pool->observed_tls(endpoint.base_url, certificate_of(*response));
    const std::uint16_t status = status_of(*response);
    if (status >= 200 && status <= 299) {
      // Suppose endpoint 0 of two is active and answers 503: mark_failure has then already moved
      // the role to 1, so a success there normally returns none and no promotion is logged. A
      // promotion shows up when the role was elsewhere, for example when a cooling endpoint
      // answered while another was active.
      if (auto promoted = co_await pool->mark_success(endpoint.index)) {
        spdlog::info(config::log_line("promoted healthy control plane endpoint", {{"active_control_plane", *promoted}}));
      }
      pool->record_transport_success(endpoint.base_url, status, std::move(observation));
      co_return std::move(*response);
    }
    // The body is read before the choice below, because the error text is recorded for retryable
    // and final statuses alike.
    const std::string body_text = co_await error_body(*response);
    const AgentError error(url, status, body_text);
    // A 503 from the first of two endpoints marks it and moves on, while a 503 from the second
    // ends the call. A 404 ends it at either one and leaves cooldowns and the active role as they
    // were.
    if (is_retryable(status) && !last) {
      const auto mark = co_await pool->mark_failure(endpoint.index);
      if (!mark) continue;
      pool->record_transport_error(endpoint.base_url, status, error.what(), mark->new_active_base_url);
      log_rotation(messages.status_failure, url, "status", http_status_text(status), *mark, endpoint.base_url);
      continue;
    }
    pool->record_transport_error(endpoint.base_url, status, error.what(), std::nullopt);
    throw error;
  }
  throw Error("no control plane endpoints are configured");  // not reached: the last entry returns or throws
}

}  // namespace

std::string format_control_plane_url(std::string_view base_url, std::string_view path) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  while (path.starts_with('/')) path.remove_prefix(1);
  std::string url(base_url);
  url += '/';
  url += path;
  return url;
}

// The headers are computed from the URL and body that will be sent, so the body may be moved into
// the request only afterwards. Without a secret the request carries just its content type.
HttpRequest signed_post(std::string url, const std::optional<std::string>& node_secret, std::string body) {
  HttpRequest request{.method = "POST", .url = std::move(url), .headers = {{"content-type", "application/json"}}};
  if (node_secret) {
    for (auto& header : node_auth_headers(*node_secret, "POST", request.url, body)) {
      request.headers.push_back(std::move(header));
    }
  }
  request.body = std::move(body);
  return request;
}

HttpRequest signed_get(std::string url, const std::optional<std::string>& node_secret) {
  HttpRequest request{.method = "GET", .url = std::move(url)};
  // An empty body is signed, matching what a GET sends. The URL is read from the request because
  // the parameter has already been moved from.
  if (node_secret) request.headers = node_auth_headers(*node_secret, "GET", request.url, "");
  return request;
}

asio::awaitable<HttpResponse> post_with_failover(HttpClientHandle client, PoolHandle pool, std::string path,
                                                 std::string body, std::optional<std::string> node_secret) {
  return walk<HttpResponse>(Method::Post, std::move(client), std::move(pool), std::move(path), std::move(body),
              std::move(node_secret));
}

asio::awaitable<HttpResponse> get_with_failover_signed(HttpClientHandle client, PoolHandle pool, std::string path,
                                                       std::optional<std::string> node_secret) {
  return walk<HttpResponse>(Method::Get, std::move(client), std::move(pool), std::move(path), std::string(),
              std::move(node_secret));
}

// Failover covers the time until the status and headers arrive. Once a 2xx stream has been
// returned, a failure in its body surfaces from next_chunk and no other endpoint is tried.
asio::awaitable<HttpStream> get_stream_with_failover_signed(HttpClientHandle client, PoolHandle pool,
                                                          std::string path, std::optional<std::string> node_secret) {
  return walk<HttpStream>(Method::Get, std::move(client), std::move(pool), std::move(path), std::string(),
                          std::move(node_secret));
}

asio::awaitable<std::string> get_text_with_node_auth(HttpClientHandle client, PoolHandle pool, std::string path,
                                                     std::string node_secret) {
  std::optional<std::string> secret(std::move(node_secret));
  auto response = co_await walk<HttpResponse>(Method::Get, std::move(client), std::move(pool), std::move(path), std::string(),
                                std::move(secret));
  // The walk judges by status alone, so a 2xx answer whose body broke off gets this far, already
  // recorded as a success; read_body then throws, and the masked URL is added as context.
  std::string text = with_context("failed to read text response from " + text::mask_url_credentials(response.url),
                                  [&] { return json::utf8::to_valid_lossy(response.read_body()); });
  co_return text;
}

asio::awaitable<void> post_bytes_with_node_auth(HttpClientHandle client, PoolHandle pool, std::string path,
                                                std::string body, std::string node_secret) {
  std::optional<std::string> secret(std::move(node_secret));
  // The answer is discarded, so a 2xx status is enough even if its body could not be read in full.
  co_await walk<HttpResponse>(Method::Post, std::move(client), std::move(pool), std::move(path), std::move(body),
                std::move(secret));
}

}  // namespace zarn::control_plane
