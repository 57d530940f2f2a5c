#include "src/control_plane/curl_engine.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "core/crypto/digest.hpp"
#include "core/error/error.hpp"
#include "core/text/text.hpp"
#include "src/async/task.hpp"

namespace zarn::control_plane::detail {

namespace {

constexpr const char* kShuttingDown = "HTTP client is shutting down";

// libcurl writes every TLS secret to the file named by SSLKEYLOGFILE; the agent never wants
// that, so the variable is dropped before libcurl reads it (the SSL_CTX hook clears the
// callback as well).
void global_init() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] {
    ::unsetenv("SSLKEYLOGFILE");
    result = curl_global_init(CURL_GLOBAL_DEFAULT);
  });
  if (result != CURLE_OK) throw Error(curl_easy_strerror(result));
}

// The host of a URL without IPv6 brackets, for the certificate name check.
std::string url_host(const std::string& url) {
  CURLU* handle = curl_url();
  std::string host;
  char* part = nullptr;
  if (handle != nullptr && curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    host = part;
    curl_free(part);
  }
  curl_url_cleanup(handle);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

bool is_ip_literal(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

// Owned by the engine, under its lock; body, header list and error buffer live here because
// libcurl reads them in place for the whole transfer.
struct Transfer {
  std::uint64_t id = 0;
  const EngineSettings* settings = nullptr;
  TransferRequest request;
  std::shared_ptr<TransferSink> sink;
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  char error_buffer[CURL_ERROR_SIZE] = {};
  // Set once a connection serves the transfer (a new socket or a pooled connection): before
  // that, the threaded resolver may still run and removing the handle would wait for it.
  bool connected = false;
  bool abandoned = false;
  bool head_sent = false;
  bool body_stopped = false;  // the sink ended the transfer on purpose
  HeaderList response_headers;
  std::optional<std::string> peer_certificate;
  std::optional<std::string> tls_failure;

  void send_head() {
    if (head_sent) return;
    head_sent = true;
    long status = 0;
    char* effective_url = nullptr;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(easy.get(), CURLINFO_EFFECTIVE_URL, &effective_url);
    ResponseHead head;
    head.status = static_cast<std::uint16_t>(status);
    head.url = effective_url != nullptr ? effective_url : request.url;
    head.headers = std::move(response_headers);
    head.peer_certificate = std::move(peer_certificate);
    sink->on_head(std::move(head));
  }

  std::string failure_text(CURLcode code) const {
    if (tls_failure) return *tls_failure;
    if (error_buffer[0] != '\0') return error_buffer;
    return curl_easy_strerror(code);
  }
};

namespace {

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    t->response_headers.clear();  // a new status line: an interim (1xx) block came before
  } else if (text::trim_ascii(line).empty()) {
    long status = 0;
    curl_easy_getinfo(t->easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) t->send_head();
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    t->response_headers.emplace_back(text::ascii_lowercase(text::trim_ascii(line.substr(0, colon))),
                                     std::string(text::trim_ascii(line.substr(colon + 1))));
  }
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  t->send_head();
  switch (t->sink->on_body(std::string_view(data, length))) {
    case BodyAction::Take:
      return length;
    case BodyAction::Pause:
      return CURL_WRITEFUNC_PAUSE;
    case BodyAction::Stop:
      break;
  }
  // Any count but `length` makes libcurl end the transfer and close its connection.
  t->body_stopped = true;
  return 0;
}

curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (t->abandoned) return CURL_SOCKET_BAD;
  t->connected = true;
  // Close-on-exec: model servers and other children must not inherit control-plane sockets.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The DER of `leaf`, or null when it cannot be encoded. A kept connection shows the same
// certificate object at every request, so the last one encoded is kept with a reference: while
// it is held, no other certificate can take its address.
const std::string* leaf_der(X509* leaf) {
  struct Last {
    X509* certificate = nullptr;
    std::string der;
    ~Last() { X509_free(certificate); }
  };
  thread_local Last last;
  if (leaf == last.certificate) return &last.der;
  unsigned char* der = nullptr;
  const int length = i2d_X509(leaf, &der);
  if (length <= 0) return nullptr;
  X509_up_ref(leaf);
  X509_free(last.certificate);
  last.certificate = leaf;
  last.der.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return &last.der;
}

// Runs once a connection (new or reused) is ready, before the request goes out: the place to
// read the leaf certificate, since the TLS object of a reused connection is only reachable
// while a transfer uses it.
int on_prerequest(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  // Cancelled while waiting for a pooled connection: the request must not go out.
  if (t->abandoned) return CURL_PREREQFUNC_ABORT;
  t->connected = true;
  if (!t->settings->tls.roots) return CURL_PREREQFUNC_OK;
  const curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(t->easy.get(), CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr) {
    return CURL_PREREQFUNC_OK;
  }
  if (X509* leaf = SSL_get0_peer_certificate(static_cast<SSL*>(info->internals))) {
    if (const std::string* der = leaf_der(leaf)) t->peer_certificate = *der;
  }
  return CURL_PREREQFUNC_OK;
}

// Chain, validity, purpose and host name first (OpenSSL's own verification with the host set
// on the context), then the leaf digest against the pins.
int verify_pinned_chain(X509_STORE_CTX* context, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const int verified = X509_verify_cert(context);
  if (verified <= 0) return verified;
  X509* leaf = X509_STORE_CTX_get0_cert(context);
  unsigned char* der = nullptr;
  const int length = i2d_X509(leaf, &der);
  if (length <= 0) {
    X509_STORE_CTX_set_error(context, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  const auto digest = crypto::sha256_hex(std::span<const std::uint8_t>(der, static_cast<std::size_t>(length)));
  OPENSSL_free(der);
  const auto& pins = t->settings->tls.pins;
  if (std::find(pins.begin(), pins.end(), digest) != pins.end()) return 1;
  t->tls_failure = "control plane leaf certificate sha256 " + digest + " does not match any configured pin";
  X509_STORE_CTX_set_error(context, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

CURLcode on_ssl_context(CURL*, void* ssl_context, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto* ctx = static_cast<SSL_CTX*>(ssl_context);
  SSL_CTX_set_keylog_callback(ctx, nullptr);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  const auto& tls = t->settings->tls;
  if (!tls.roots) return CURLE_OK;
  SSL_CTX_set1_cert_store(ctx, tls.roots->get());
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const std::string host = url_host(t->request.url);
  const int named = is_ip_literal(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                        : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  if (named != 1 || X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER) != 1) {
    return CURLE_SSL_CERTPROBLEM;
  }
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  if (!tls.pins.empty()) SSL_CTX_set_cert_verify_callback(ctx, verify_pinned_chain, t);
  return CURLE_OK;
}

template <class T>
void set(CURL* easy, CURLoption option, T value) {
  if (const CURLcode code = curl_easy_setopt(easy, option, value); code != CURLE_OK) {
    throw Error(curl_easy_strerror(code));
  }
}

void configure(Transfer& t) {
  CURL* easy = t.easy.get();
  const auto& settings = *t.settings;
  set(easy, CURLOPT_PRIVATE, &t);
  set(easy, CURLOPT_URL, t.request.url.c_str());
  set(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  set(easy, CURLOPT_NOSIGNAL, 1L);
  set(easy, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1});
  set(easy, CURLOPT_FOLLOWLOCATION, 0L);
  set(easy, CURLOPT_TCP_NODELAY, 1L);
  // A proxy's CONNECT answer must not pass for the server's status and headers.
  set(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.request_timeout.count()));
  set(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.request_timeout.count()));
  set(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(settings.idle_connection_timeout.count()));
  if (!settings.environment_proxy) set(easy, CURLOPT_NOPROXY, "*");
  set(easy, CURLOPT_ERRORBUFFER, t.error_buffer);
  set(easy, CURLOPT_HEADERFUNCTION, on_header);
  set(easy, CURLOPT_HEADERDATA, &t);
  set(easy, CURLOPT_WRITEFUNCTION, on_body);
  set(easy, CURLOPT_WRITEDATA, &t);
  set(easy, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  set(easy, CURLOPT_OPENSOCKETDATA, &t);
  set(easy, CURLOPT_PREREQFUNCTION, on_prerequest);
  set(easy, CURLOPT_PREREQDATA, &t);

  set(easy, CURLOPT_SSLVERSION, long{CURL_SSLVERSION_TLSv1_2});
  // A resumed session skips certificate verification, and so the pin check.
  set(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  set(easy, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
  set(easy, CURLOPT_SSL_CTX_DATA, &t);
  if (settings.tls.roots) {
    set(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    set(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // Without these libcurl loads its default CA file into the store our hook installed,
    // adding the host's roots to the shared store for the rest of the process.
    set(easy, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(easy, CURLOPT_SSL_ENABLE_ALPN, 0L);
  } else {
    set(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    set(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  }

  const auto& method = t.request.method;
  if (method == "GET") {
    set(easy, CURLOPT_HTTPGET, 1L);
  } else {
    if (method != "POST") set(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    set(easy, CURLOPT_POSTFIELDS, t.request.body.data());
    set(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request.body.size()));
  }

  // Empty entries stop libcurl from adding its own Accept, Expect and form Content-Type.
  bool has_content_type = false;
  curl_slist* list = nullptr;
  auto append = [&](const std::string& line) {
    curl_slist* head = curl_slist_append(list, line.c_str());
    if (head == nullptr) throw Error("out of memory");
    if (list == nullptr) t.header_list.reset(head);
    list = head;
  };
  for (const auto& [name, value] : t.request.headers) {
    has_content_type = has_content_type || text::equals_ignoring_ascii_case(name, "content-type");
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  append("Accept:");
  append("Expect:");
  if (!has_content_type) append("Content-Type:");
  set(easy, CURLOPT_HTTPHEADER, list);
}

}  // namespace

namespace asio = boost::asio;

namespace {

constexpr int kRead = 0;
constexpr int kWrite = 1;

// How many times one drive asks curl to go on at once before leaving the rest to the timer.
constexpr int kImmediateRounds = 16;

// The engine whose lock this thread holds inside a curl call, if any.
thread_local const CurlEngine* t_driving = nullptr;

int on_curl_socket(CURL*, curl_socket_t socket, int what, void* user, void*) {
  return static_cast<CurlEngine*>(user)->watch_socket(socket, what);
}

int on_curl_timer(CURLM*, long timeout_ms, void* user) {
  static_cast<CurlEngine*>(user)->set_timer(timeout_ms);
  return 0;
}

// The engines waiting on one io_context, told when it ends. Made after the engine's first wait
// there, it ends before the context's reactor and scheduler do (services end newest first), so
// the engines can still let go of their waits.
class EngineRegistry final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit EngineRegistry(asio::execution_context& context) : service(context) {}

  void add(std::weak_ptr<CurlEngine> engine) {
    std::lock_guard lock(mutex_);
    std::erase_if(engines_, [](const auto& known) { return known.expired(); });
    engines_.push_back(std::move(engine));
  }

  void shutdown() override {
    std::vector<std::weak_ptr<CurlEngine>> engines;
    {
      std::lock_guard lock(mutex_);
      engines.swap(engines_);
    }
    for (const auto& weak : engines) {
      if (auto engine = weak.lock()) engine->detach(context());
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<CurlEngine>> engines_;
};

}  // namespace

// One socket curl watches: a wait for each direction it asked for. The socket belongs to curl,
// which closes it; the descriptor only lends it to the reactor.
struct SocketWatch {
  SocketWatch(const asio::any_io_executor& executor, int socket, std::uint64_t generation)
      : descriptor(executor, socket), generation(generation) {}
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;
  // Cancels the waits, which then find their generation gone.
  ~SocketWatch() { descriptor.release(); }

  asio::posix::stream_descriptor descriptor;
  // Tells this socket's waits from those of an earlier one with the same number.
  const std::uint64_t generation;
  int wanted = 0;  // CURL_POLL_IN, CURL_POLL_OUT or both
  bool waiting[2] = {false, false};
};

// The engine's waits on the io_context it serves.
struct Reactor {
  explicit Reactor(const asio::any_io_executor& executor)
      : context(&asio::query(executor, asio::execution::context)), timer(executor) {}

  const asio::execution_context* context;
  asio::steady_timer timer;
  std::uint64_t timer_generation = 0;
  std::unordered_map<int, std::unique_ptr<SocketWatch>> sockets;
};

CurlEngine::CurlEngine(EngineSettings settings) : settings_(std::move(settings)) {
  global_init();
  multi_ = curl_multi_init();
  if (multi_ == nullptr) throw Error("failed to create the curl multi handle");
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, long{CURLPIPE_NOTHING});
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, on_curl_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, on_curl_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

CurlEngine::~CurlEngine() {
  shutdown();
  // With the reactor gone, the callbacks of the clean-up below find nothing to watch.
  for (CURL* easy : idle_easy_) curl_easy_cleanup(easy);
  curl_multi_cleanup(multi_);
}

std::uint64_t CurlEngine::next_id() noexcept { return ++last_id_; }

void CurlEngine::start(const asio::any_io_executor& executor, std::uint64_t id, TransferRequest request,
                       std::shared_ptr<TransferSink> sink) {
  submit(Start{executor, id, std::move(request), std::move(sink)});
}

void CurlEngine::cancel(std::uint64_t id) { submit(Cancel{id}); }

void CurlEngine::resume(std::uint64_t id) { submit(Resume{id}); }

void CurlEngine::shutdown() {
  // Called from a sink: the drive in progress ends everything once curl has returned.
  if (t_driving == this) {
    stopping_ = true;
    return;
  }
  std::lock_guard lock(mutex_);
  stopping_ = true;
  drive([] {});
}

void CurlEngine::detach(const asio::execution_context& context) {
  std::lock_guard lock(mutex_);
  if (!reactor_ || reactor_->context != &context) return;
  drive([this] { end_everything(); });
}

void CurlEngine::submit(Command command) {
  // Called from a sink, inside a curl call: curl may not be entered again from there.
  if (t_driving == this) {
    deferred_.push_back(std::move(command));
    return;
  }
  std::lock_guard lock(mutex_);
  drive([this, &command] { std::visit([this](auto& c) { apply(c); }, command); });
}

template <class Step>
void CurlEngine::drive(Step&& step) {
  const CurlEngine* outer = t_driving;  // another engine's drive may be further up this stack
  t_driving = this;
  step();
  for (int round = 0;; ++round) {
    finish_done_transfers();
    if (stopping_) end_everything();
    if (!deferred_.empty()) {
      std::vector<Command> commands;
      commands.swap(deferred_);
      for (auto& command : commands) std::visit([this](auto& c) { apply(c); }, command);
      continue;
    }
    // A transfer just started (or resumed) asks to be driven again at once: doing it here
    // sends the request from this thread run instead of the next turn of the reactor.
    long due_ms = -1;
    if (round >= kImmediateRounds || transfers_.empty() || curl_multi_timeout(multi_, &due_ms) != CURLM_OK ||
        due_ms != 0) {
      break;
    }
    int running = 0;
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  }
  t_driving = outer;
}

void CurlEngine::bind(const asio::any_io_executor& executor) {
  auto& context = asio::query(executor, asio::execution::context);
  if (reactor_ && reactor_->context == &context) return;
  if (reactor_ && !transfers_.empty()) throw Error("the HTTP client is busy with requests of another runtime");
  // The waits are the engine's, not a task's: they must not queue behind the asking task's strand.
  reactor_ = std::make_unique<Reactor>(async::detail::unstranded(executor));
  // After the reactor's timer, whose service must outlast the registry.
  asio::use_service<EngineRegistry>(context).add(weak_from_this());
}

int CurlEngine::watch_socket(int socket, int what) {
  if (!reactor_) return 0;
  auto& sockets = reactor_->sockets;
  if (what == CURL_POLL_REMOVE) {
    sockets.erase(socket);
    return 0;
  }
  auto& watch = sockets[socket];
  if (!watch) {
    try {
      watch = std::make_unique<SocketWatch>(reactor_->timer.get_executor(), socket, ++last_generation_);
    } catch (const std::exception&) {
      sockets.erase(socket);
      return -1;
    }
  }
  watch->wanted = what;
  arm(socket, *watch);
  return 0;
}

void CurlEngine::arm(int socket, SocketWatch& watch) {
  for (const int direction : {kRead, kWrite}) {
    const int bit = direction == kRead ? CURL_POLL_IN : CURL_POLL_OUT;
    if ((watch.wanted & bit) == 0 || watch.waiting[direction]) continue;
    watch.waiting[direction] = true;
    const auto wait = direction == kRead ? asio::posix::descriptor_base::wait_read
                                         : asio::posix::descriptor_base::wait_write;
    watch.descriptor.async_wait(wait, [engine = weak_from_this(), socket, generation = watch.generation,
                                       direction](const boost::system::error_code& error) {
      if (auto self = engine.lock()) self->on_socket_ready(socket, generation, direction, error);
    });
  }
}

void CurlEngine::on_socket_ready(int socket, std::uint64_t generation, int direction,
                                 const boost::system::error_code& error) {
  std::lock_guard lock(mutex_);
  auto current = [&]() -> SocketWatch* {
    if (!reactor_) return nullptr;
    const auto found = reactor_->sockets.find(socket);
    return found != reactor_->sockets.end() && found->second->generation == generation ? found->second.get()
                                                                                        : nullptr;
  };
  SocketWatch* watch = current();
  if (watch == nullptr) return;
  watch->waiting[direction] = false;
  if (error == asio::error::operation_aborted) return;
  if ((watch->wanted & (direction == kRead ? CURL_POLL_IN : CURL_POLL_OUT)) == 0) return;
  const int events = error ? CURL_CSELECT_ERR : direction == kRead ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
  drive([&] {
    int running = 0;
    curl_multi_socket_action(multi_, socket, events, &running);
  });
  // Wait again while curl still watches this socket.
  if ((watch = current()) != nullptr) arm(socket, *watch);
}

void CurlEngine::set_timer(long timeout_ms) {
  if (!reactor_) return;
  auto& timer = reactor_->timer;
  const std::uint64_t generation = reactor_->timer_generation = ++last_generation_;
  if (timeout_ms < 0) {
    timer.cancel();
    return;
  }
  const auto fire = [engine = weak_from_this(), generation] {
    if (auto self = engine.lock()) self->on_timer(generation);
  };
  if (timeout_ms == 0) {
    // Due at once, as at every request: the drive in progress usually does it already (see
    // drive), and a posted call covers the rest for less than arming the timer for now and
    // again for the next expiry, two timer updates and a pass through the reactor.
    timer.cancel();
    asio::post(timer.get_executor(), fire);
    return;
  }
  timer.expires_after(std::chrono::milliseconds(timeout_ms));
  timer.async_wait([fire](const boost::system::error_code& error) {
    if (!error) fire();
  });
}

void CurlEngine::on_timer(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (!reactor_ || reactor_->timer_generation != generation) return;
  drive([this] {
    int running = 0;
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  });
}

void CurlEngine::end_everything() {
  while (!transfers_.empty()) {
    Transfer* t = transfers_.back().get();
    const bool report = !t->abandoned;
    auto sink = t->sink;
    remove(t);
    if (report) sink->on_end(kShuttingDown);
  }
  reactor_.reset();
}

void CurlEngine::apply(Start& command) {
  auto t = std::make_unique<Transfer>();
  t->id = command.id;
  t->settings = &settings_;
  t->request = std::move(command.request);
  t->sink = std::move(command.sink);
  try {
    if (stopping_) throw Error(kShuttingDown);
    bind(command.executor);
    if (idle_easy_.empty()) {
      t->easy.reset(curl_easy_init());
    } else {
      t->easy.reset(idle_easy_.back());
      idle_easy_.pop_back();
    }
    if (!t->easy) throw Error("failed to create a curl transfer");
    configure(*t);
    if (const CURLMcode code = curl_multi_add_handle(multi_, t->easy.get()); code != CURLM_OK) {
      throw Error(curl_multi_strerror(code));
    }
  } catch (const std::exception& e) {
    t->sink->on_end(e.what());
    return;
  }
  transfers_.push_back(std::move(t));
}

void CurlEngine::apply(const Cancel& command) {
  Transfer* t = find(command.id);
  if (t == nullptr) return;
  // Removing a handle whose name is still being resolved would block this thread until the
  // resolver returns; such a transfer is dropped when its socket would open instead.
  if (!t->connected) {
    t->abandoned = true;
    return;
  }
  remove(t);
}

void CurlEngine::apply(const Resume& command) {
  if (Transfer* t = find(command.id)) curl_easy_pause(t->easy.get(), CURLPAUSE_CONT);
}

void CurlEngine::finish_done_transfers() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    const CURLcode result = message->data.result;  // read before the handle is removed
    Transfer* t = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &t);
    auto sink = t->sink;
    const bool report = !t->abandoned;
    std::optional<std::string> error;
    if (result != CURLE_OK && !t->body_stopped) {
      error = t->failure_text(result);
    } else if (report) {
      t->send_head();
    }
    if (report) sink->on_end(std::move(error));
    remove(t);
  }
}

Transfer* CurlEngine::find(std::uint64_t id) {
  for (auto& t : transfers_) {
    if (t->id == id) return t.get();
  }
  return nullptr;
}

void CurlEngine::remove(Transfer* transfer) {
  curl_multi_remove_handle(multi_, transfer->easy.get());
  // A handle is reset before it is kept: it then points at nothing of this transfer.
  if (idle_easy_.size() < kIdleEasyHandles) {
    curl_easy_reset(transfer->easy.get());
    idle_easy_.push_back(transfer->easy.release());
  }
  std::erase_if(transfers_, [transfer](const auto& t) { return t.get() == transfer; });
}

}  // namespace zarn::control_plane::detail
