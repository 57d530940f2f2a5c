#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "core/error/error.hpp"
#include "src/async/runtime.hpp"
#include "src/async/task.hpp"
#include "src/control_plane/http_client.hpp"
#include "tests/support/fake_control_plane.hpp"
#include "tests/support/private_mounts.hpp"
#include "tests/support/raw_listener.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::control_plane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::FakeControlPlane;
using test_support::run_async;
using test_support::test_pki;

// libcurl would write every TLS secret to this file; set before anything starts libcurl.
const std::filesystem::path kKeyLogFile =
    std::filesystem::temp_directory_path() / ("zarn-keylog-" + std::to_string(::getpid()) + ".txt");
const bool kKeyLogSet = (::setenv("SSLKEYLOGFILE", kKeyLogFile.c_str(), 1), true);

std::shared_ptr<const RootCertStore> test_roots() { return load_root_cert_store(test_pki().ca_bundle); }

HttpClient verifying_client(std::vector<std::string> pins = {}) {
  return HttpClient({.tls = VerifiedTls{test_roots(), std::move(pins)}});
}

HttpResponse get(HttpClient& client, const std::string& url, HeaderList headers = {}) {
  return run_async(client.send({.method = "GET", .url = url, .headers = std::move(headers)}));
}

std::string failure_of(HttpClient& client, const std::string& url) {
  try {
    get(client, url);
  } catch (const Error& e) {
    return format_error_chain(e);
  }
  return "no failure";
}

TEST(HttpClient, VerifiedExchangeCarriesTheLeafOnEveryResponseAndLeavesTheStoreAlone) {
  FakeControlPlane fake(&test_pki().leaf);
  fake.respond("GET", "/v1/ping", {.body = R"({"ok":true})"});
  auto client = verifying_client();
  const auto anchors = client.trust_anchor_count();
  ASSERT_GT(anchors, 100u);  // the built-in Web PKI roots and the test CA

  for (const auto& host : {"127.0.0.1", "localhost"}) {
    const auto response = get(client, fake.base_url(host) + "/v1/ping");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.read_body(), R"({"ok":true})");
    EXPECT_EQ(response.peer_certificate, test_pki().leaf.der) << host;
  }
  // The second request to 127.0.0.1 reuses the pooled connection and still reports the leaf.
  EXPECT_EQ(get(client, fake.base_url() + "/v1/ping").peer_certificate, test_pki().leaf.der);
  EXPECT_EQ(client.trust_anchor_count(), anchors);
  EXPECT_FALSE(std::filesystem::exists(kKeyLogFile) && std::filesystem::file_size(kKeyLogFile) > 0);
}

TEST(HttpClient, EachKeptConnectionReportsItsOwnLeaf) {
  FakeControlPlane first(&test_pki().leaf);
  FakeControlPlane second(&test_pki().second_leaf);
  first.respond("GET", "/v1/ping", {.body = "{}"});
  second.respond("GET", "/v1/ping", {.body = "{}"});
  auto client = verifying_client();
  // Both connections stay pooled; taking turns, each answer carries the leaf of its own server.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(get(client, first.base_url() + "/v1/ping").peer_certificate, test_pki().leaf.der) << round;
    EXPECT_EQ(get(client, second.base_url() + "/v1/ping").peer_certificate, test_pki().second_leaf.der) << round;
  }
}

TEST(HttpClient, RefusesChainsOutsideTheStoreAndWrongNames) {
  FakeControlPlane untrusted(&test_pki().untrusted_leaf);
  FakeControlPlane wrong_name(&test_pki().wrong_name_leaf);
  {
    auto client = verifying_client();
    EXPECT_NE(failure_of(client, untrusted.base_url() + "/"), "no failure");
  }
  {
    // Only the built-in roots: the test CA is not trusted without the bundle.
    HttpClient client({.tls = VerifiedTls{load_root_cert_store(std::nullopt), {}}});
    FakeControlPlane good(&test_pki().leaf);
    EXPECT_NE(failure_of(client, good.base_url() + "/"), "no failure");
  }
  auto client = verifying_client();
  EXPECT_NE(failure_of(client, wrong_name.base_url() + "/"), "no failure");
  EXPECT_EQ(untrusted.request_count() + wrong_name.request_count(), 0u);
}

TEST(HttpClient, PinnedModeChecksTheLeafOnEveryNewConnection) {
  const auto& pki = test_pki();
  FakeControlPlane pinned(&pki.leaf);
  FakeControlPlane other(&pki.second_leaf);
  // A pin written by an operator, before normalisation, would be upper case; the client
  // receives normalised pins.
  auto client = verifying_client({pki.leaf.sha256});
  EXPECT_EQ(get(client, pinned.base_url() + "/").status, 404);
  EXPECT_EQ(failure_of(client, other.base_url() + "/"),
            "control plane leaf certificate sha256 " + pki.second_leaf.sha256 + " does not match any configured pin");
  EXPECT_EQ(get(client, pinned.base_url("localhost") + "/").status, 404);
  EXPECT_EQ(other.request_count(), 0u);
}

TEST(HttpClient, PinOfTheIssuerDoesNotAdmitTheLeafAndAPinnedLeafNeedsAValidChain) {
  const auto& pki = test_pki();
  FakeControlPlane server(&pki.leaf);
  auto issuer_pinned = verifying_client({pki.ca.sha256});
  EXPECT_EQ(failure_of(issuer_pinned, server.base_url() + "/"),
            "control plane leaf certificate sha256 " + pki.leaf.sha256 + " does not match any configured pin");

  FakeControlPlane untrusted(&pki.untrusted_leaf);
  auto leaf_pinned = verifying_client({pki.untrusted_leaf.sha256});
  const auto failure = failure_of(leaf_pinned, untrusted.base_url() + "/");
  EXPECT_NE(failure, "no failure");
  EXPECT_EQ(failure.find("configured pin"), std::string::npos) << failure;
}

TEST(HttpClient, InsecureModeAcceptsAnyCertificateAndReportsNone) {
  FakeControlPlane untrusted(&test_pki().untrusted_leaf);
  untrusted.respond("GET", "/x", {.body = "fine"});
  HttpClient client({.tls = InsecureTls{}});
  const auto response = get(client, untrusted.base_url() + "/x");
  EXPECT_EQ(response.read_body(), "fine");
  EXPECT_FALSE(response.peer_certificate);
  EXPECT_FALSE(client.reports_peer_certificate());
}

TEST(HttpClient, SendsOnlyTheHeadersGivenWithTheBodyAsIs) {
  FakeControlPlane fake;
  auto client = verifying_client();
  const std::string big(2 << 20, 'x');  // above 1 MiB libcurl would add Expect: 100-continue
  const auto response = run_async(client.send({.method = "POST",
                                               .url = fake.base_url() + "/v1/upload?x=1",
                                               .headers = {{"content-type", "application/json"}, {"x-one", "1"}},
                                               .body = big}));
  EXPECT_EQ(response.status, 404);
  EXPECT_FALSE(response.peer_certificate);  // plain HTTP
  get(client, fake.base_url() + "/v1/plain");
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/v1/upload?x=1");
  EXPECT_EQ(requests[0].body, big);
  for (const auto& request : requests) {
    for (const auto& [name, value] : request.headers) {
      EXPECT_TRUE(name == "host" || name == "content-type" || name == "content-length" || name == "x-one")
          << name << ": " << value;
    }
  }
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_FALSE(requests[1].header("content-type"));
}

TEST(HttpClient, RefusesHeaderValuesThatWouldSplitTheRequestWithoutShowingThem) {
  FakeControlPlane fake;
  auto client = verifying_client();
  try {
    get(client, fake.base_url() + "/", {{"x-node-secret", "abc\r\nx-evil: 1"}});
    FAIL() << "sent";
  } catch (const Error& e) {
    EXPECT_EQ(format_error_chain(e), "invalid value for request header x-node-secret");
  }
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST(HttpClient, TransportFailuresAreErrors) {
  auto client = verifying_client();
  const auto refused = failure_of(client, "http://127.0.0.1:" + std::to_string(test_support::closed_port()) + "/");
  EXPECT_NE(refused.find("127.0.0.1"), std::string::npos) << refused;
  EXPECT_NE(failure_of(client, "ftp://127.0.0.1/"), "no failure");
}

TEST(HttpClient, CancelledLongPollResumesAtOnceAndTheClientGoesOn) {
  FakeControlPlane fake;
  fake.respond("POST", "/v1/claim", {.body = "{}", .delay = 60s});
  fake.respond("GET", "/v1/after", {.body = "after"});
  auto client = verifying_client();
  asio::io_context context;
  auto task = [&]() -> asio::awaitable<std::string> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(context, 1ms);
    HttpRequest claim{.method = "POST", .url = fake.base_url() + "/v1/claim", .body = "{}"};
    auto poll = client.send(std::move(claim));
    auto wait = timer.async_wait(asio::use_awaitable);
    auto raced = co_await (std::move(poll) || std::move(wait));
    if (raced.index() != 1) co_return "the long poll answered";
    HttpRequest next{.method = "GET", .url = fake.base_url() + "/v1/after"};
    auto after = co_await client.send(std::move(next));
    co_return after.read_body();
  };
  auto result = asio::co_spawn(context, task(), asio::use_future);
  std::thread runner([&] { context.run(); });
  // A watchdog, not a speed limit: without cancellation this waits for the 60 s answer.
  const bool finished = result.wait_for(20s) == std::future_status::ready;
  if (!finished) context.stop();
  runner.join();
  ASSERT_TRUE(finished);
  EXPECT_EQ(result.get(), "after");
}

TEST(HttpClient, StreamDeliversTheBodyPieceByPiece) {
  FakeControlPlane fake;
  fake.respond("POST", "/completion",
               {.content_type = "text/event-stream", .chunks = {"data: a\n\n", "data: b\n\n", "data: c\n\n"},
                .chunk_interval = 5ms});
  auto client = verifying_client();
  const auto [status, pieces, body] = run_async([&]() -> asio::awaitable<std::tuple<int, int, std::string>> {
    HttpRequest request{.method = "POST", .url = fake.base_url() + "/completion", .body = "{}"};
    auto stream = co_await client.open_stream(std::move(request));
    std::string body;
    int pieces = 0;
    while (auto chunk = co_await stream.next_chunk()) {
      body += *chunk;
      ++pieces;
    }
    std::tuple<int, int, std::string> result(stream.status(), pieces, body);
    co_return result;
  }());
  EXPECT_EQ(status, 200);
  EXPECT_GE(pieces, 2);
  EXPECT_EQ(body, "data: a\n\ndata: b\n\ndata: c\n\n");
}

TEST(HttpClient, DroppedStreamEndsTheTransfer) {
  FakeControlPlane fake;
  fake.respond("GET", "/slow", {.chunks = {"first", "never read"}, .chunk_interval = 60s});
  auto client = verifying_client();
  const auto first = run_async([&]() -> asio::awaitable<std::string> {
    HttpRequest request{.method = "GET", .url = fake.base_url() + "/slow"};
    auto stream = co_await client.open_stream(std::move(request));
    auto chunk = co_await stream.next_chunk();
    co_return chunk.value_or("");
  }());
  EXPECT_EQ(first, "first");
  fake.respond("GET", "/next", {.body = "next"});
  EXPECT_EQ(get(client, fake.base_url() + "/next").read_body(), "next");
}

// Requests from several io_contexts are served side by side: one held in a context does not
// hold up another's, and ends with its own context.
TEST(HttpClient, ServesSeveralContextsAtOnceAndEndsAHeldRequestWithItsContext) {
  FakeControlPlane fake;
  fake.respond("POST", "/v1/claim", {.body = "{}", .delay = 60s});
  fake.respond("GET", "/v1/after", {.body = "after"});
  auto client = verifying_client();
  std::promise<void> claim_ended;
  {
    asio::io_context first;
    auto claim = [&]() -> asio::awaitable<void> {
      struct Signal {
        std::promise<void>& ended;
        ~Signal() { ended.set_value(); }
      } signal{claim_ended};
      HttpRequest request{.method = "POST", .url = fake.base_url() + "/v1/claim", .body = "{}"};
      co_await client.send(std::move(request));
    };
    asio::co_spawn(first, claim(), asio::detached);
    std::thread runner([&] { first.run(); });
    const bool claimed = fake.wait_for_requests(1);
    const auto beside = get(client, fake.base_url() + "/v1/after").read_body();
    first.stop();
    runner.join();
    ASSERT_TRUE(claimed);
    EXPECT_EQ(beside, "after");
  }
  EXPECT_EQ(claim_ended.get_future().wait_for(0s), std::future_status::ready);
  EXPECT_EQ(get(client, fake.base_url() + "/v1/after").read_body(), "after");
  EXPECT_EQ(fake.request_count(), 3u);
}

// Tasks on several threads share one client, some giving up on a held request half-way: each
// answer reaches the task that asked for it, and the client goes on after every give-up.
TEST(HttpClient, TasksOnSeveralThreadsShareOneClient) {
  FakeControlPlane fake;
  fake.handle_prefix("GET", "/echo/", [](const test_support::RecordedRequest& request) {
    return test_support::ScriptedResponse{.body = request.path};
  });
  fake.respond("POST", "/v1/claim", {.body = "{}", .delay = 1s});
  auto client = verifying_client();
  // Within the fake's eight server threads, which each keep a connection: four echoing tasks,
  // two held requests and the two connections that follow them.
  constexpr int kTasks = 4;
  constexpr int kRequestsEach = 12;
  std::atomic<int> answered = 0;
  std::atomic<int> gave_up = 0;
  auto echo = [&](int task) -> asio::awaitable<void> {
    for (int i = 0; i < kRequestsEach; ++i) {
      const std::string path = "/echo/" + std::to_string(task) + "/" + std::to_string(i);
      HttpRequest request{.method = "GET", .url = fake.base_url() + path};
      auto response = co_await client.send(std::move(request));
      if (response.read_body() == path) ++answered;
    }
  };
  auto give_up = [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, 5ms);
    HttpRequest claim{.method = "POST", .url = fake.base_url() + "/v1/claim", .body = "{}"};
    auto held = client.send(std::move(claim));
    auto wait = timer.async_wait(asio::use_awaitable);
    auto raced = co_await (std::move(held) || std::move(wait));
    if (raced.index() == 1) ++gave_up;
    HttpRequest after{.method = "GET", .url = fake.base_url() + "/echo/after"};
    auto response = co_await client.send(std::move(after));
    if (response.read_body() == "/echo/after") ++answered;
  };
  {
    async::Runtime runtime({.io_threads = 4, .blocking_threads = 1});
    std::vector<std::future<void>> ends;
    for (int task = 0; task < kTasks; ++task) {
      ends.push_back(asio::co_spawn(asio::make_strand(runtime.executor()), echo(task), asio::use_future));
    }
    for (int task = 0; task < 2; ++task) {
      ends.push_back(asio::co_spawn(asio::make_strand(runtime.executor()), give_up(), asio::use_future));
    }
    // A watchdog, not a speed limit.
    for (auto& end : ends) ASSERT_EQ(end.wait_for(20s), std::future_status::ready);
    for (auto& end : ends) end.get();
  }
  EXPECT_EQ(answered, kTasks * kRequestsEach + 2);
  EXPECT_EQ(gave_up, 2);
}

// Each task holds the only handle to its client, as the agent's tasks hold theirs.
// (Requests are named locals: this compiler mishandles a braced temporary inside co_await.)
asio::awaitable<void> await_answer(std::shared_ptr<HttpClient> client, std::string url) {
  HttpRequest request{.method = "POST", .url = std::move(url), .body = "{}"};
  co_await client->send(std::move(request));
}

asio::awaitable<void> await_head(std::shared_ptr<HttpClient> client, std::string url) {
  HttpRequest request{.method = "POST", .url = std::move(url), .body = "{}"};
  co_await client->open_stream(std::move(request));
}

asio::awaitable<void> await_second_chunk(std::shared_ptr<HttpClient> client, std::string url,
                                         std::atomic<bool>& first_read) {
  HttpRequest request{.method = "GET", .url = std::move(url)};
  auto stream = co_await client->open_stream(std::move(request));
  co_await stream.next_chunk();
  first_read = true;
  co_await stream.next_chunk();
}

// A task still waiting on a response ends with its runtime, on the thread that ends it, like a
// task waiting on anything else: the client is never left holding it, to destroy it (and with
// it the last handle to the client itself) after the runtime is gone.
TEST(HttpClient, TasksStillWaitingOnAResponseEndWithTheirRuntime) {
  FakeControlPlane fake;
  fake.respond("POST", "/v1/claim", {.body = "{}", .delay = 60s});
  fake.respond("GET", "/events", {.chunks = {"first", "never read"}, .chunk_interval = 60s});
  std::vector<std::weak_ptr<HttpClient>> clients;
  std::atomic<bool> first_read = false;
  {
    async::Runtime runtime({.io_threads = 2, .blocking_threads = 1});
    auto client = [&] {
      auto made = std::make_shared<HttpClient>(HttpClientSettings{.tls = VerifiedTls{test_roots(), {}}});
      clients.push_back(made);
      return made;
    };
    async::spawn(runtime.executor(), await_answer(client(), fake.base_url() + "/v1/claim"), "send");
    async::spawn(runtime.executor(), await_head(client(), fake.base_url() + "/v1/claim"), "open");
    async::spawn(runtime.executor(), await_second_chunk(client(), fake.base_url() + "/events", first_read), "read");
    ASSERT_TRUE(fake.wait_for_requests(3));
    for (int i = 0; i < 500 && !first_read; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(first_read);
    // The reader is on its way into its second wait.
    std::this_thread::sleep_for(50ms);
  }
  for (const auto& client : clients) EXPECT_TRUE(client.expired());
}

// A name server that takes every query and never answers, as a hung resolver does: a UDP
// socket on port 53 of a loopback address of its own, which nobody reads.
class SilentNameServer {
 public:
  SilentNameServer() {
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (int attempt = 0; socket_ >= 0 && attempt < 64; ++attempt) {
      address_ = fmt::format("127.53.{}.{}", (::getpid() >> 8) & 0xff, 1 + (::getpid() + attempt) % 254);
      sockaddr_in bound{};
      bound.sin_family = AF_INET;
      bound.sin_port = htons(53);
      ::inet_pton(AF_INET, address_.c_str(), &bound.sin_addr);
      if (::bind(socket_, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) == 0) return;
    }
    error_ = std::strerror(errno);
  }
  ~SilentNameServer() {
    if (socket_ >= 0) ::close(socket_);
  }
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;

  // Runs `body` on a thread of its own whose name lookups, and those of every thread it starts,
  // go to this server alone (its own /etc/resolv.conf). Returns why that could not be set up, or
  // nothing once `body` has run.
  std::optional<std::string> run_with_it_as_the_resolver(const std::function<void()>& body) {
    if (!error_.empty()) return "cannot bind a UDP socket on port 53: " + error_;
    const auto conf = std::filesystem::temp_directory_path() / ("zarn-resolv-" + std::to_string(::getpid()));
    // Each lookup waits 10 s for an answer, longer than anything below waits for it.
    std::ofstream(conf) << "nameserver " << address_ << "\noptions timeout:10 attempts:1\n";
    auto failure = test_support::run_with_private_files({{conf, "/etc/resolv.conf"}}, body);
    std::filesystem::remove(conf);
    return failure;
  }

 private:
  int socket_ = -1;
  std::string address_;
  std::string error_;
};

// Within a lookup that never ends: the request ends at its time-out, a cancelled one at once,
// the client's next request is served right away, and the I/O thread never stalls.
TEST(HttpClient, ANameServerThatNeverAnswersHoldsUpNothing) {
  using Clock = std::chrono::steady_clock;
  FakeControlPlane fake;
  fake.respond("GET", "/v1/ping", {.body = "pong"});
  SilentNameServer name_server;
  const std::string unresolvable = "https://control-plane.zarn.test/v1/ping";
  Clock::duration timed_out_after{};
  std::string timeout_failure;
  std::vector<Clock::duration> next_answers;  // after the time-out, after the cancel
  Clock::duration cancel_resumed_after{};
  Clock::duration longest_tick{};
  std::string requests_failed;
  const auto unavailable = name_server.run_with_it_as_the_resolver([&] {
    HttpClient client({.tls = VerifiedTls{test_roots(), {}}, .request_timeout = 2s, .environment_proxy = false});
    asio::io_context context;
    bool done = false;
    auto ticker = [&]() -> asio::awaitable<void> {
      asio::steady_timer timer(context);
      while (!done) {
        const auto before = Clock::now();
        timer.expires_after(20ms);
        co_await timer.async_wait(asio::use_awaitable);
        longest_tick = std::max(longest_tick, Clock::now() - before);
      }
    };
    auto next_answer = [&]() -> asio::awaitable<void> {
      const auto before = Clock::now();
      HttpRequest request{.method = "GET", .url = fake.base_url() + "/v1/ping"};
      auto response = co_await client.send(std::move(request));
      if (response.read_body() == "pong") next_answers.push_back(Clock::now() - before);
    };
    auto requests = [&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      auto before = Clock::now();
      try {
        HttpRequest request{.method = "GET", .url = unresolvable};
        co_await client.send(std::move(request));
      } catch (const Error& e) {
        timeout_failure = format_error_chain(e);
      }
      timed_out_after = Clock::now() - before;
      co_await next_answer();

      asio::steady_timer give_up(context, 300ms);
      HttpRequest request{.method = "GET", .url = unresolvable};
      auto held = client.send(std::move(request));
      co_await (std::move(held) || give_up.async_wait(asio::use_awaitable));
      before = Clock::now();
      co_await next_answer();
      cancel_resumed_after = Clock::now() - before;
    };
    asio::co_spawn(context, ticker(), asio::detached);
    asio::co_spawn(context, requests(), [&](std::exception_ptr error) {
      done = true;
      try {
        if (error) std::rethrow_exception(error);
      } catch (const std::exception& e) {
        requests_failed = e.what();
      }
    });
    context.run();
  });
  if (unavailable) GTEST_SKIP() << *unavailable;
  ASSERT_EQ(requests_failed, "");
  EXPECT_LT(timed_out_after, 2500ms);
  EXPECT_GE(timed_out_after, 1900ms) << timeout_failure;
  EXPECT_NE(timeout_failure.find("timed out"), std::string::npos) << timeout_failure;
  ASSERT_EQ(next_answers.size(), 2u);
  for (const auto& answered_after : next_answers) EXPECT_LT(answered_after, 1s);
  EXPECT_LT(cancel_resumed_after, 1s);
  EXPECT_LT(longest_tick, 200ms);
}

TEST(HttpClient, DestroyingTheClientMidLookupReturnsAtOnceAndEndsTheRequest) {
  SilentNameServer name_server;
  std::chrono::steady_clock::duration destroyed_in{};
  std::string ended_with;
  const auto unavailable = name_server.run_with_it_as_the_resolver([&] {
    std::optional<HttpClient> client(std::in_place, HttpClientSettings{.tls = VerifiedTls{test_roots(), {}},
                                                                       .environment_proxy = false});
    asio::io_context context;
    auto request = [&]() -> asio::awaitable<void> {
      try {
        HttpRequest held{.method = "GET", .url = "https://control-plane.zarn.test/v1/claim"};
        co_await client->send(std::move(held));
        ended_with = "an answer";
      } catch (const Error& e) {
        ended_with = format_error_chain(e);
      }
    };
    auto ended = asio::co_spawn(context, request(), asio::use_future);
    std::thread runner([&] { context.run(); });
    std::this_thread::sleep_for(300ms);  // well into the lookup
    const auto before = std::chrono::steady_clock::now();
    client.reset();
    destroyed_in = std::chrono::steady_clock::now() - before;
    // A watchdog, not a speed limit.
    if (ended.wait_for(20s) != std::future_status::ready) context.stop();
    runner.join();
  });
  if (unavailable) GTEST_SKIP() << *unavailable;
  EXPECT_LT(destroyed_in, 100ms);
  EXPECT_EQ(ended_with, "HTTP client is shutting down");
}

// Without TLS a request reaches this machine and nothing else, and a request to this machine
// never goes through a proxy. The environment's proxies all point at one listener; another
// stands on an address of this host that is not a loopback address. Each counts what reaches it.
TEST(HttpClient, PlainHttpReachesOnlyLoopbackPeersAndLoopbackNeverGoesThroughAProxy) {
  const auto off_host_address = test_support::non_loopback_ipv4_address();
  if (!off_host_address) GTEST_SKIP() << "this host has no IPv4 address but loopback ones";
  FakeControlPlane plain;
  FakeControlPlane tls(&test_pki().leaf);
  for (FakeControlPlane* fake : {&plain, &tls}) fake->respond("GET", "/v1/ping", {.body = "pong"});
  test_support::RawListener off_host(*off_host_address);
  test_support::RawListener proxy;
  const std::string proxy_url = "http://" + proxy.authority();
  std::vector<std::unique_ptr<test_support::ScopedEnv>> environment;
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    environment.push_back(std::make_unique<test_support::ScopedEnv>(name, proxy_url));
  }
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    environment.push_back(std::make_unique<test_support::ScopedEnv>(name, std::nullopt));
  }
  HttpClient client({.tls = VerifiedTls{test_roots(), {}}, .request_timeout = 10s});

  const std::string refused = "refused to send a plain http request to " + *off_host_address +
                              ", which is not a loopback address: without TLS, requests only go to this machine";
  const struct {
    std::string url;
    std::string outcome;
  } cases[] = {
      {plain.base_url() + "/v1/ping", "pong"},
      {plain.base_url("localhost") + "/v1/ping", "pong"},
      {tls.base_url() + "/v1/ping", "pong"},
      {tls.base_url("localhost") + "/v1/ping", "pong"},
      {"http://" + off_host.authority() + "/v1/ping", refused},
  };
  for (const auto& c : cases) {
    std::string outcome;
    try {
      outcome = get(client, c.url).read_body();
    } catch (const Error& e) {
      outcome = format_error_chain(e);
    }
    EXPECT_EQ(outcome, c.outcome) << c.url;
  }
  EXPECT_EQ(off_host.bytes_received(), 0u);
  EXPECT_EQ(proxy.bytes_received(), 0u);

  // HTTPS to another host still takes the proxy the operator set.
  EXPECT_NE(failure_of(client, "https://" + off_host.authority() + "/v1/ping"), "no failure");
  EXPECT_GT(proxy.bytes_received(), 0u);
  EXPECT_EQ(off_host.bytes_received(), 0u);
}

// A response cut inside its header block, after the status line, is no answer: libcurl ends
// such a transfer without an error. Whole answers and streamed ones come from the same engine.
TEST(HttpClient, AResponseCutInsideItsHeadersIsAFailedRequest) {
  test_support::RawListener cut("127.0.0.1", [](int fd) {
    test_support::RawListener::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Len");
  });
  HttpClient client({.tls = InsecureTls{}});
  const std::string url = "http://" + cut.authority() + "/v1/ping";
  const std::string expected = "the connection closed before the response headers ended";
  EXPECT_EQ(failure_of(client, url), expected);
  std::string streamed = "no failure";
  try {
    run_async(client.open_stream({.method = "GET", .url = url}));
  } catch (const Error& e) {
    streamed = format_error_chain(e);
  }
  EXPECT_EQ(streamed, expected);
}

// The highest resident set size of this process since the last reset, in KiB.
std::size_t peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  }
  return 0;
}

// A 2xx answer of 600 MB, sent as fast as the client reads it: the request fails once the body
// passes the limit, without the node holding the answer, and the next request goes on at once.
TEST(HttpClient, ABufferedAnswerBeyondTheLimitFailsWithoutFillingMemory) {
  static constexpr std::size_t kAnswerBytes = 600ull << 20;
  test_support::RawListener flood("127.0.0.1", [](int fd) {
    if (!test_support::RawListener::write_all(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", kAnswerBytes))) {
      return;
    }
    const std::string piece(1 << 20, '7');
    for (std::size_t sent = 0; sent < kAnswerBytes; sent += piece.size()) {
      if (!test_support::RawListener::write_all(fd, piece)) return;
    }
  });
  FakeControlPlane fake;
  fake.respond("GET", "/v1/ping", {.body = "pong"});
  HttpClient client({.tls = InsecureTls{}});
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  const std::size_t peak_before = peak_resident_kib();

  const auto response = get(client, "http://" + flood.authority() + "/v1/heartbeat");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body_error, fmt::format("the answer's body is larger than {} bytes", kBufferedBodyLimit));
  EXPECT_TRUE(response.body.empty());
  EXPECT_LT(peak_resident_kib() - peak_before, 200u * 1024) << "KiB more at the peak";
  EXPECT_EQ(get(client, fake.base_url() + "/v1/ping").read_body(), "pong");
}

}  // namespace
}  // namespace zarn::control_plane
