// What the control-plane client's trust anchors cost. In a fresh process (a new program run per
// iteration, timed from within): the first store, which decodes the table of built-in roots,
// and its first verification, which loads a root; the time is their sum, and the counters give
// each step's real and CPU time (on a busy machine the CPU time is the steadier figure), with
// the parse of the certificate verified, where OpenSSL starts its decoders. In a warm process (steady state): a store for a new client, and the first
// verification in it that needs a built-in root.
//   zarn_bench --benchmark_filter=RootCert

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "src/control_plane/root_store.hpp"

namespace {

using zarn::control_plane::load_root_cert_store;

// The figures a run of the first-call program printed ("name value" pairs); empty when it failed.
std::map<std::string, double> first_call_figures() {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  char* argv[] = {const_cast<char*>(ZARN_ROOT_STORE_FIRST_CALL_PATH), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  std::string out;
  char buffer[256];
  for (ssize_t n; spawned == 0 && (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  close(pipe_fds[0]);
  int status = 0;
  if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  std::map<std::string, double> figures;
  std::istringstream fields(out);
  for (std::string name; fields >> name;) fields >> figures[name];
  return figures;
}

void BM_RootCertStoreFirstUseInAFreshProcess(benchmark::State& state) {
  std::map<std::string, double> sums;
  for (auto _ : state) {
    const auto figures = first_call_figures();
    if (figures.size() != 6) {
      state.SkipWithError("the first-call program failed");
      return;
    }
    state.SetIterationTime((figures.at("store_us") + figures.at("verify_us")) / 1e6);
    for (const auto& [name, value] : figures) sums[name] += value;
  }
  for (const auto& [name, sum] : sums) state.counters[name] = benchmark::Counter(sum, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RootCertStoreFirstUseInAFreshProcess)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_RootCertStoreSteadyState(benchmark::State& state) {
  for (auto _ : state) {
    auto store = load_root_cert_store(std::nullopt);
    benchmark::DoNotOptimize(store->anchor_count());
  }
}
BENCHMARK(BM_RootCertStoreSteadyState)->Unit(benchmark::kMicrosecond);

void BM_RootCertStoreFirstVerificationSteadyState(benchmark::State& state) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(ZARN_WEB_PKI_BUNDLE, "r"), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> root(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr,
                                                   X509_free);
  if (!root) {
    state.SkipWithError("no root in " ZARN_WEB_PKI_BUNDLE);
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto store = load_root_cert_store(std::nullopt);
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    X509_STORE_CTX_init(ctx.get(), store->get(), root.get(), nullptr);
    X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(ctx.get()), X509_V_FLAG_NO_CHECK_TIME);
    state.ResumeTiming();
    benchmark::DoNotOptimize(X509_verify_cert(ctx.get()));
  }
}
BENCHMARK(BM_RootCertStoreFirstVerificationSteadyState)->Unit(benchmark::kMicrosecond);

}  // namespace
