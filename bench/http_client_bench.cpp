// A signed control-plane POST over the agent's HTTP client (engine thread, awaitable, reused
// TLS connection) beside a blocking curl_easy_perform of the same request on a warm connection,
// both against the loopback fake control plane, which runs in a child process so that the
// figures are the client's alone. Both report real time (the client works on its engine
// thread, so the calling thread's CPU says little) and `cpu_us`, the CPU time of the whole
// process per request (getrusage). Compare the medians:
//   zarn_bench --benchmark_filter=SignedPost --benchmark_repetitions=15 --benchmark_report_aggregates_only
// Target: the client within 1.2x of blocking curl in both.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>
#include <string>

#include "src/control_plane/http_client.hpp"
#include "src/control_plane/signing.hpp"
#include "tests/support/fake_control_plane.hpp"

namespace {

namespace asio = boost::asio;
using namespace zarn;
using namespace zarn::control_plane;

const std::string kPath = "/v1/nodes/3f2b8c1e-6a4d-4f0e-9b7a-0123456789ab/heartbeat";
const std::string kSecret = "node-secret-for-the-benchmark";
const std::string kBody(2048, 'x');

// The base URL of the fake, started once in a child process that ends with this one. Forked
// before this process starts any thread of its own (benchmarks run one after another on the
// main thread, and join what they start).
const std::string& fake_base_url() {
  static const std::string url = [] {
    const auto& pki = test_support::test_pki();  // made here, so both processes share it
    int fds[2];
    if (pipe(fds) != 0) return std::string();
    const pid_t parent = getpid();
    if (fork() == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(0);
      close(fds[0]);
      test_support::FakeControlPlane server(&pki.leaf);
      server.respond("POST", kPath, {.body = R"({"ok":true})"});
      const std::string base = server.base_url();
      if (write(fds[1], base.data(), base.size()) != static_cast<ssize_t>(base.size())) _exit(1);
      close(fds[1]);
      for (;;) pause();
    }
    close(fds[1]);
    std::string base;
    char buffer[128];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) base.append(buffer, n);
    close(fds[0]);
    return base;
  }();
  return url;
}

double process_cpu_us() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

// The whole process's CPU time per iteration since `start_us`.
void report_cpu(benchmark::State& state, double start_us) {
  state.counters["cpu_us"] = benchmark::Counter(process_cpu_us() - start_us, benchmark::Counter::kAvgIterations);
}

HttpRequest signed_request(const std::string& url) {
  HttpRequest request{.method = "POST", .url = url, .headers = {{"content-type", "application/json"}}, .body = kBody};
  for (auto& header : node_auth_headers(kSecret, "POST", url, kBody)) request.headers.push_back(std::move(header));
  return request;
}

asio::awaitable<void> post_loop(HttpClient& client, std::string url, benchmark::State& state) {
  const double cpu_start = process_cpu_us();
  for (auto _ : state) {
    auto request = signed_request(url);
    auto response = co_await client.send(std::move(request));
    if (response.status != 200) state.SkipWithError("unexpected status");
  }
  report_cpu(state, cpu_start);
}

void BM_SignedPostHttpClient(benchmark::State& state) {
  const std::string url = fake_base_url() + kPath;
  HttpClient client({.tls = VerifiedTls{load_root_cert_store(test_support::test_pki().ca_bundle), {}}});
  asio::io_context context;
  // The first exchange opens the connection; the loop measures reuse.
  auto warm = asio::co_spawn(context, client.send(signed_request(url)), asio::use_future);
  context.run();
  warm.get();
  context.restart();
  auto done = asio::co_spawn(context, post_loop(client, url, state), asio::use_future);
  context.run();
  done.get();
}
BENCHMARK(BM_SignedPostHttpClient)->UseRealTime()->Unit(benchmark::kMicrosecond);

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

void BM_SignedPostBlockingCurl(benchmark::State& state) {
  const std::string url = fake_base_url() + kPath;
  const std::string bundle = test_support::test_pki().ca_bundle.string();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_CAINFO, bundle.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1});
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, kBody.data());
  curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(kBody.size()));
  auto perform = [&] {
    // Signing and the header list are rebuilt per request, as the client does.
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : signed_request(url).headers) {
      headers = curl_slist_append(headers, (name + ": " + value).c_str());
    }
    headers = curl_slist_append(headers, "Accept:");
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers);
    const CURLcode code = curl_easy_perform(easy.get());
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    return code == CURLE_OK && status == 200;
  };
  perform();  // warm: connection and TLS handshake
  const double cpu_start = process_cpu_us();
  for (auto _ : state) {
    if (!perform()) state.SkipWithError("request failed");
  }
  report_cpu(state, cpu_start);
}
BENCHMARK(BM_SignedPostBlockingCurl)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
