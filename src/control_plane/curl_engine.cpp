#include "src/control_plane/curl_engine.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "core/crypto/digest.hpp"
#include "core/error/error.hpp"
#include "core/text/text.hpp"
#include "src/config/curl_url.hpp"

namespace zarn::control_plane::detail {

namespace {

constexpr const char* kShuttingDown = "HTTP client is shutting down";

// How long one poll of the engine thread may sleep. curl_multi_poll wakes at curl's own next
// timer, which every transfer has (its time limit), and at a command; a shorter limit would only
// wake an idle agent for nothing, once a second for as long as a claim is held. Only a transfer
// with no timer known to curl is driven again within a second, to be safe.
int poll_limit_ms(long due_ms, bool no_transfers) {
  constexpr int kLongest = 60'000;
  constexpr int kUnknownDue = 1'000;
  return due_ms >= 0 || no_transfers ? kLongest : kUnknownDue;
}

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

bool is_ip_literal(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// 127.0.0.0/8, ::1, or an IPv4 loopback address mapped into IPv6: an address of this machine
// that no packet leaves it for.
bool is_loopback_address(const char* address) {
  in_addr v4{};
  if (inet_pton(AF_INET, address, &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, address, &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

// Owned by the engine thread; body, header list and error buffer live here because libcurl
// reads them in place for the whole transfer.
struct Transfer {
  std::uint64_t id = 0;
  const EngineSettings* settings = nullptr;
  TransferRequest request;
  std::shared_ptr<TransferSink> sink;
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  char error_buffer[CURL_ERROR_SIZE] = {};
  // The host as libcurl reads the URL (IPv6 without brackets), and whether the request goes
  // without TLS.
  std::string host;
  bool plain_http = false;
  bool head_sent = false;
  bool body_stopped = false;  // the sink ended the transfer on purpose
  HeaderList response_headers;
  std::optional<std::string> peer_certificate;
  // Why a callback of ours ended the transfer (a pin mismatch, a plain-http peer off the host).
  std::optional<std::string> refusal;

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
    if (refusal) return *refusal;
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

curl_socket_t on_open_socket(void*, curlsocktype, curl_sockaddr* address) {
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

// Runs once a connection (new or reused) is ready, before the request goes out. Without TLS,
// nothing may leave this machine: whatever name led there (a hosts file, a resolver, a parser
// that saw another host in the URL), a peer that is not a loopback address gets no byte. With
// TLS, the place to read the leaf certificate, since the TLS object of a reused connection is
// only reachable while a transfer uses it.
int on_prerequest(void* user, char* conn_primary_ip, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (t->plain_http) {
    if (is_loopback_address(conn_primary_ip)) return CURL_PREREQFUNC_OK;
    t->refusal = fmt::format(
        "refused to send a plain http request to {}, which is not a loopback address: without TLS, requests only "
        "go to this machine",
        conn_primary_ip);
    return CURL_PREREQFUNC_ABORT;
  }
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
  t->refusal = "control plane leaf certificate sha256 " + digest + " does not match any configured pin";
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
  const std::string& host = t->host;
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
  const auto parsed = config::parse_curl_url(t.request.url);
  if (!parsed.url) throw Error("the URL is not valid: " + parsed.refusal);
  t.host = parsed.url->host;
  if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
  t.plain_http = parsed.url->scheme == "http";
  set(easy, CURLOPT_PRIVATE, &t);
  set(easy, CURLOPT_URL, t.request.url.c_str());
  set(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  set(easy, CURLOPT_NOSIGNAL, 1L);
  // An ended transfer leaves its name lookup to finish alone instead of waiting for it on the
  // engine thread, where a resolver that never answers would hold up every other transfer.
  set(easy, CURLOPT_QUICK_EXIT, 1L);
  set(easy, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1});
  set(easy, CURLOPT_FOLLOWLOCATION, 0L);
  set(easy, CURLOPT_TCP_NODELAY, 1L);
  // A proxy's CONNECT answer must not pass for the server's status and headers.
  set(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.request_timeout.count()));
  set(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.request_timeout.count()));
  set(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(settings.idle_connection_timeout.count()));
  // A proxy would be the connected peer: a request without TLS, or one to this machine, goes
  // straight to its host whatever http_proxy, https_proxy or ALL_PROXY say.
  if (!settings.environment_proxy || t.plain_http || config::is_loopback_host(t.host)) {
    set(easy, CURLOPT_NOPROXY, "*");
  }
  set(easy, CURLOPT_ERRORBUFFER, t.error_buffer);
  set(easy, CURLOPT_HEADERFUNCTION, on_header);
  set(easy, CURLOPT_HEADERDATA, &t);
  set(easy, CURLOPT_WRITEFUNCTION, on_body);
  set(easy, CURLOPT_WRITEDATA, &t);
  set(easy, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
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

CurlEngine::CurlEngine(EngineSettings settings) : settings_(std::move(settings)) {
  global_init();
  multi_ = curl_multi_init();
  if (multi_ == nullptr) throw Error("failed to create the curl multi handle");
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, long{CURLPIPE_NOTHING});
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "zarn-http");
    run();
  });
}

CurlEngine::~CurlEngine() {
  shutdown();
  for (CURL* easy : idle_easy_) curl_easy_cleanup(easy);
  curl_multi_cleanup(multi_);
}

std::uint64_t CurlEngine::next_id() noexcept { return ++last_id_; }

void CurlEngine::start(std::uint64_t id, TransferRequest request, std::shared_ptr<TransferSink> sink) {
  bool queued = false;
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      queue_.emplace_back(Start{id, std::move(request), sink});
      queued = true;
    }
  }
  // Woken outside the lock, the engine thread finds it free instead of sleeping on it again.
  if (queued) {
    curl_multi_wakeup(multi_);
  } else {
    sink->on_end(kShuttingDown);
  }
}

void CurlEngine::cancel(std::uint64_t id) { enqueue(Cancel{id}); }

void CurlEngine::resume(std::uint64_t id) { enqueue(Resume{id}); }

void CurlEngine::enqueue(Command command) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(command));
  }
  curl_multi_wakeup(multi_);
}

void CurlEngine::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  curl_multi_wakeup(multi_);
  thread_.join();
}

void CurlEngine::run() {
  std::vector<Command> commands;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      commands.swap(queue_);
    }
    for (auto& command : commands) std::visit([this](auto& c) { apply(c); }, command);
    commands.clear();
    int running = 0;
    curl_multi_perform(multi_, &running);
    finish_done_transfers();
    // A transfer just started asks to be driven again at once; a poll would return at once
    // too, one system call later.
    long due_ms = -1;
    if (curl_multi_timeout(multi_, &due_ms) != CURLM_OK) due_ms = -1;
    if (due_ms != 0) curl_multi_poll(multi_, nullptr, 0, poll_limit_ms(due_ms, transfers_.empty()), nullptr);
  }
  // Whatever is still queued or running ends with an error; nothing is left unanswered.
  {
    std::lock_guard lock(mutex_);
    commands.swap(queue_);
  }
  for (auto& command : commands) {
    if (auto* start = std::get_if<Start>(&command)) start->sink->on_end(kShuttingDown);
  }
  while (!transfers_.empty()) {
    Transfer* t = transfers_.back().get();
    auto sink = t->sink;
    remove(t);
    sink->on_end(kShuttingDown);
  }
}

void CurlEngine::apply(Start& command) {
  auto t = std::make_unique<Transfer>();
  t->id = command.id;
  t->settings = &settings_;
  t->request = std::move(command.request);
  t->sink = std::move(command.sink);
  if (idle_easy_.empty()) {
    t->easy.reset(curl_easy_init());
  } else {
    t->easy.reset(idle_easy_.back());
    idle_easy_.pop_back();
  }
  try {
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
  if (Transfer* t = find(command.id)) remove(t);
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
    std::optional<std::string> error;
    if (result != CURLE_OK && !t->body_stopped) {
      error = t->failure_text(result);
    } else if (!t->head_sent) {
      // libcurl ends a response cut inside its header block without an error, with the status
      // line's code: it is no answer.
      error = "the connection closed before the response headers ended";
    }
    sink->on_end(std::move(error));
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
