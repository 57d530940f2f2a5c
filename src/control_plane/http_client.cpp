/*
 * Turns the callbacks of the curl engine's thread into results that coroutines can await. A
 * request is checked, wrapped in an initiation object and started with a sink; the sink then
 * completes the waiting handler. Buffered requests collect the whole body and complete once, at
 * the end. Streamed requests complete at the response head, and the body then passes through a
 * bounded queue that pauses and resumes the transfer. Cancelling the awaiting coroutine completes
 * it with operation_aborted and cancels the transfer. In both sinks the handler must be stored
 * before the engine starts the transfer, because the outcome can arrive at once.
 */
#include "src/control_plane/http_client.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <deque>

#include "core/error/error.hpp"
#include "core/json/utf8.hpp"
#include "core/text/text.hpp"
#include "src/control_plane/completion.hpp"
#include "src/control_plane/curl_engine.hpp"

namespace zarn::control_plane {

namespace asio = boost::asio;

namespace detail {
namespace {

std::exception_ptr aborted() {
  return std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
}

// The fallback text serves a stream whose transfer ended without an error but also without a head.
std::exception_ptr failure(const std::optional<std::string>& error) {
  return std::make_exception_ptr(Error(error.value_or("the connection closed before a response arrived")));
}

// Header names are tokens; values may not hold control characters (a line break would let a
// value smuggle further headers). The value is never shown: it may be the node secret.
void validate_headers(const HeaderList& headers) {
  // Runs before the engine sees the request. Bytes from 0x80 up are refused in names but pass in
  // values, as does a tab; the unsigned type keeps those bytes from comparing as negative.
  for (const auto& [name, value] : headers) {
    const bool name_ok = !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
      return c > 0x20 && c < 0x7f && c != ':';
    });
    if (!name_ok) throw Error("invalid request header name");
    for (unsigned char c : value) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) throw Error("invalid value for request header " + name);
    }
  }
}

}  // namespace

// Collects one whole response. An oversized success body is an error, while an error body is
// merely cut at its limit, since a part of it still explains the failure.
class BufferedSink final : public TransferSink {
 public:
  BufferedSink(std::size_t body_limit, std::size_t error_body_limit)
      : body_limit_(body_limit), error_body_limit_(error_body_limit) {}

  PendingCompletion<std::exception_ptr, HttpResponse> completion;

  void on_head(ResponseHead head) override {
    response_.status = head.status;
    response_.url = std::move(head.url);
    response_.headers = std::move(head.headers);
    response_.peer_certificate = std::move(head.peer_certificate);
    head_seen_ = true;
  }

  BodyAction on_body(std::string_view bytes) override {
    if (response_.status >= 200 && response_.status <= 299) {
      // Compares with the room left, so the sum cannot overflow. With a limit of 100 and 90 bytes
      // held, a piece of 10 fits and one of 11 is refused.
      if (bytes.size() > body_limit_ - std::min(body_limit_, response_.body.size())) {
        too_large_ = true;
        // Swapping with an empty string releases the memory at once; clear() could keep the
        // capacity.
        std::string().swap(response_.body);
        // Stop ends the transfer as a success, so on_end gets no error text and too_large_ has to
        // carry the reason there.
        return BodyAction::Stop;
      }
      response_.body.append(bytes);
      return BodyAction::Take;
    }
    // With a limit of 100 and 90 bytes held, room is 10: a piece of 4 is taken and the transfer
    // goes on, while a piece of 10 or more fills the body and stops it.
    const std::size_t room = error_body_limit_ - std::min(error_body_limit_, response_.body.size());
    response_.body.append(bytes.substr(0, room));
    return bytes.size() < room ? BodyAction::Take : BodyAction::Stop;
  }

  void on_end(std::optional<std::string> error) override {
    // A failure before the head is thrown to the caller. After the head the response is still
    // delivered, with its status and headers usable, and the failure waits in body_error until
    // read_body is called.
    if (error && !head_seen_) {
      completion.complete(failure(error), HttpResponse{});
      return;
    }
    response_.body_error = std::move(error);
    if (too_large_) response_.body_error = fmt::format("the answer's body is larger than {} bytes", body_limit_);
    completion.complete(nullptr, std::move(response_));
  }

 private:
  const std::size_t body_limit_;
  const std::size_t error_body_limit_;
  // Engine thread only.
  bool head_seen_ = false;
  bool too_large_ = false;
  HttpResponse response_;
};

// Body pieces travel from the engine thread to the reading coroutine through this queue.
// Thread-safe.
class StreamSink final : public TransferSink, public std::enable_shared_from_this<StreamSink> {
 public:
  // Above this many unread bytes the transfer pauses; it resumes below half of it.
  static constexpr std::size_t kHighWater = 1 << 20;

  StreamSink(std::weak_ptr<CurlEngine> engine, std::uint64_t id) : engine_(std::move(engine)), id_(id) {}

  PendingCompletion<std::exception_ptr, HttpStream> opened;

  void on_head(ResponseHead head) override {
    // mutex_ must not be held here: a stream destroyed in this method calls abandon, which locks
    // it.
    HttpStream stream(shared_from_this(), head.status, std::move(head.url), std::move(head.headers),
                      std::move(head.peer_certificate));
    opened.complete(nullptr, std::move(stream));
  }

  BodyAction on_body(std::string_view bytes) override {
    std::unique_lock lock(mutex_);
    // A reader already waiting gets the bytes directly, without buffering. Moving waiter_ out
    // under the lock ensures that on_end or abandon cannot complete the same reader again.
    if (waiter_ && chunks_.empty()) {
      auto waiter = std::move(waiter_);
      lock.unlock();
      waiter->post(nullptr, std::string(bytes));
      return BodyAction::Take;
    }
    // The test comes before the piece is added, so the queue may pass the mark by one piece: at
    // 1048575 bytes another piece is still taken. Bytes refused here are not stored; they stay
    // with the paused transfer.
    if (buffered_ >= kHighWater) {
      paused_ = true;
      return BodyAction::Pause;
    }
    buffered_ += bytes.size();
    chunks_.emplace_back(bytes);
    return BodyAction::Take;
  }

  void on_end(std::optional<std::string> error) override {
    std::unique_ptr<Completion<std::exception_ptr, std::optional<std::string>>> waiter;
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      error_ = error;
      waiter = std::move(waiter_);
    }
    // Matters when the transfer ends before its head: whoever awaits the open then gets an
    // exception instead of a stream.
    opened.complete(failure(error), HttpStream{});
    // No error and no chunk together tell the reader that the body ended normally.
    if (waiter) waiter->post(error ? failure(error) : nullptr, std::nullopt);
  }

  enum class Poll { Chunk, End, Failed, Empty };

  // A ready piece, the end, the failure, or nothing yet. Reading under the low-water mark
  // resumes a paused transfer.
  Poll poll(std::optional<std::string>& chunk, std::exception_ptr& error) {
    bool resume = false;
    {
      std::lock_guard lock(mutex_);
      // Queued pieces go out before the end or the failure, so a reader gets everything that
      // arrived before a connection broke.
      if (chunks_.empty()) {
        if (!ended_) return Poll::Empty;
        if (!error_) return Poll::End;
        error = failure(error_);
        return Poll::Failed;
      }
      chunk = std::move(chunks_.front());
      chunks_.pop_front();
      buffered_ -= chunk->size();
      // Resuming only below 524288 bytes keeps the transfer from switching at every piece.
      // Clearing paused_ under the lock gives one resume per pause.
      resume = paused_ && buffered_ < kHighWater / 2;
      if (resume) paused_ = false;
    }
    if (resume) {
      // The command is queued for the engine thread, so it takes effect only after the on_body
      // call that returned Pause has finished.
      if (auto engine = engine_.lock()) engine->resume(id_);
    }
    return Poll::Chunk;
  }

  template <class Handler>
  void wait(Handler handler) {
    auto completion =
        std::make_unique<HandlerCompletion<Handler, std::exception_ptr, std::optional<std::string>>>(std::move(handler));
    std::optional<std::string> chunk;
    std::exception_ptr error;
    std::unique_lock lock(mutex_);
    // Checked under the lock that on_body and on_end take, so nothing that arrives after the
    // caller's empty poll is missed. waiter_ has room for one reader, so reads of a stream must
    // not overlap.
    if (chunks_.empty() && !ended_) {
      waiter_ = std::move(completion);
      return;
    }
    // poll locks the same non-recursive mutex, so it must be released first.
    lock.unlock();
    // Something arrived between the caller's poll and now.
    if (poll(chunk, error) == Poll::Failed) {
      completion->post(error, std::nullopt);
    } else {
      // At the end of the body poll leaves chunk empty, which the reader sees as the end.
      completion->post(nullptr, std::move(chunk));
    }
  }

  // Ends the stream for its reader and drops the transfer (a cancelled read, a dropped stream).
  void abandon() {
    std::unique_ptr<Completion<std::exception_ptr, std::optional<std::string>>> waiter;
    {
      std::lock_guard lock(mutex_);
      // An end already recorded is kept, so abandoning a finished stream does not turn its success
      // into a failure.
      if (!ended_) {
        ended_ = true;
        error_ = "the response stream was abandoned";
      }
      waiter = std::move(waiter_);
    }
    opened.complete(aborted(), HttpStream{});
    if (waiter) waiter->post(aborted(), std::nullopt);
    // The engine ignores ids it no longer knows, so this also holds for a finished transfer.
    if (auto engine = engine_.lock()) engine->cancel(id_);
  }

 private:
  // Weak because the engine's start command owns the sink; a strong pointer back would let the two
  // keep each other alive.
  const std::weak_ptr<CurlEngine> engine_;
  const std::uint64_t id_;
  std::mutex mutex_;
  std::deque<std::string> chunks_;
  std::size_t buffered_ = 0;
  bool paused_ = false;
  bool ended_ = false;
  std::optional<std::string> error_;
  std::unique_ptr<Completion<std::exception_ptr, std::optional<std::string>>> waiter_;
};

namespace {

template <class Handler, class Hook>
void on_cancel(Handler& handler, Hook hook) {
  // Must run before the handler is moved into its completion, since the slot is read from the
  // handler.
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    slot.assign([hook = std::move(hook)](asio::cancellation_type type) mutable {
      if (type != asio::cancellation_type::none) hook();
    });
  }
}

struct SendInitiation {
  std::shared_ptr<CurlEngine> engine;
  TransferRequest request;

  template <class Handler>
  void operator()(Handler handler) {
    auto sink = std::make_shared<BufferedSink>(engine->settings().body_limit, engine->settings().error_body_limit);
    const auto id = engine->next_id();
    on_cancel(handler, [engine = engine, sink, id] {
      // The result and the cancellation may race; the transfer is cancelled only if this call
      // completed the handler.
      if (sink->completion.complete(aborted(), HttpResponse{})) engine->cancel(id);
    });
    sink->completion.emplace(std::move(handler));
    engine->start(id, std::move(request), sink);
  }
};

struct OpenStreamInitiation {
  std::shared_ptr<CurlEngine> engine;
  TransferRequest request;

  template <class Handler>
  void operator()(Handler handler) {
    const auto id = engine->next_id();
    // The id is drawn before the start because the sink needs it to resume or cancel its own
    // transfer.
    auto sink = std::make_shared<StreamSink>(engine, id);
    on_cancel(handler, [sink] { sink->abandon(); });
    sink->opened.emplace(std::move(handler));
    engine->start(id, std::move(request), sink);
  }
};

struct NextChunkInitiation {
  std::shared_ptr<StreamSink> sink;

  template <class Handler>
  void operator()(Handler handler) {
    // Cancelling one read gives up the whole stream, not just that read.
    on_cancel(handler, [sink = sink] { sink->abandon(); });
    sink->wait(std::move(handler));
  }
};

}  // namespace
}  // namespace detail

// Returns the first match when a name is repeated. The view points into the list and must not
// outlive it.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (text::equals_ignoring_ascii_case(key, name)) return value;
  }
  return std::nullopt;
}

const std::string& HttpResponse::read_body() const {
  // Bytes received before a broken transfer remain in body, but this accessor refuses to pass them
  // off as complete.
  if (body_error) throw Error(*body_error);
  return body;
}

HttpStream::HttpStream(std::shared_ptr<detail::StreamSink> sink, std::uint16_t status, std::string url,
                       HeaderList headers, std::optional<std::string> peer_certificate)
    : sink_(std::move(sink)),
      status_(status),
      url_(std::move(url)),
      headers_(std::move(headers)),
      peer_certificate_(std::move(peer_certificate)) {}

HttpStream& HttpStream::operator=(HttpStream&& other) noexcept {
  if (this != &other) {
    // The transfer held so far is dropped first. The moved-from stream is left with a null sink_,
    // so its destructor does nothing.
    abandon();
    sink_ = std::move(other.sink_);
    status_ = other.status_;
    url_ = std::move(other.url_);
    headers_ = std::move(other.headers_);
    peer_certificate_ = std::move(other.peer_certificate_);
  }
  return *this;
}

HttpStream::~HttpStream() { abandon(); }

void HttpStream::abandon() noexcept {
  if (sink_) {
    try {
      sink_->abandon();
    } catch (...) {
      // Dropping a stream during shutdown may find the engine gone; nothing is left to free.
    }
  }
}

asio::awaitable<std::optional<std::string>> HttpStream::next_chunk() {
  // Reached for a default-constructed or moved-from stream.
  if (!sink_) throw Error("the response stream is empty");
  std::optional<std::string> chunk;
  std::exception_ptr error;
  // Polling first returns a queued piece or a known end without suspending; only an empty queue
  // needs a waiter.
  switch (sink_->poll(chunk, error)) {
    case detail::StreamSink::Poll::Chunk:
      co_return chunk;
    case detail::StreamSink::Poll::End:
      co_return std::nullopt;
    case detail::StreamSink::Poll::Failed:
      std::rethrow_exception(error);
    case detail::StreamSink::Poll::Empty:
      break;
  }
  detail::NextChunkInitiation initiation{sink_};
  auto operation = asio::async_initiate<const asio::use_awaitable_t<>&,
                                        void(std::exception_ptr, std::optional<std::string>)>(
      std::move(initiation), asio::use_awaitable);
  auto next = co_await std::move(operation);
  co_return next;
}

asio::awaitable<std::string> read_error_body(HttpStream& stream, std::size_t max_bytes) {
  std::string body;
  try {
    while (body.size() < max_bytes) {
      std::optional<std::string> chunk = co_await stream.next_chunk();
      if (!chunk) break;
      // Cuts the last piece to fit: with a maximum of 10 and 8 bytes held, a piece of 5 adds 2.
      // The cut may split a character, which the lossy conversion below copes with.
      body.append(*chunk, 0, max_bytes - body.size());
    }
  } catch (const Error&) {
    // A failed read yields an empty text, dropping what was read, so the caller can still report
    // the status. An aborted read throws a system_error instead, which passes through.
    body.clear();
  }
  co_return json::utf8::to_valid_lossy(body);
}

HttpClient::HttpClient(HttpClientSettings settings) {
  detail::EngineSettings engine_settings{
      .tls = {},
      .request_timeout = settings.request_timeout,
      .idle_connection_timeout = settings.idle_connection_timeout,
      .body_limit = settings.body_limit,
      .error_body_limit = settings.error_body_limit,
      .environment_proxy = settings.environment_proxy,
  };
  // Any other TLS setting leaves roots null, which the engine takes as the insecure mode.
  if (auto* verified = std::get_if<VerifiedTls>(&settings.tls)) {
    engine_settings.tls = {.roots = verified->roots, .pins = verified->pins};
  }
  engine_ = with_context("failed to build HTTP client",
                         [&] { return std::make_shared<detail::CurlEngine>(std::move(engine_settings)); });
}

// Shutdown is explicit because pending operations share ownership of the engine and could outlive
// the client; their transfers end with an error.
HttpClient::~HttpClient() { engine_->shutdown(); }

namespace detail {
namespace {

// Starts `Initiation` on the engine with the request and awaits its one result.
template <class Result, class Initiation>
asio::awaitable<Result> start_transfer(std::shared_ptr<CurlEngine> engine, HttpRequest request) {
  // This is a coroutine, so an invalid header throws when the result is awaited, not when send or
  // open_stream is called.
  validate_headers(request.headers);
  Initiation initiation{std::move(engine),
                        {std::move(request.method), std::move(request.url), std::move(request.headers),
                         std::move(request.body)}};
  auto operation = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Result)>(
      std::move(initiation), asio::use_awaitable);
  Result result = co_await std::move(operation);
  co_return result;
}

}  // namespace
}  // namespace detail

asio::awaitable<HttpResponse> HttpClient::send(HttpRequest request) {
  return detail::start_transfer<HttpResponse, detail::SendInitiation>(engine_, std::move(request));
}

asio::awaitable<HttpStream> HttpClient::open_stream(HttpRequest request) {
  return detail::start_transfer<HttpStream, detail::OpenStreamInitiation>(engine_, std::move(request));
}

bool HttpClient::reports_peer_certificate() const noexcept { return engine_->settings().tls.roots != nullptr; }

std::size_t HttpClient::trust_anchor_count() const {
  const auto& roots = engine_->settings().tls.roots;
  return roots ? roots->anchor_count() : 0;
}

}  // namespace zarn::control_plane
