// What the control-plane client's trust anchors cost: a store for a new client (the built-in
// roots' table is decoded once per process, in the first iteration), and the first verification
// that needs a built-in root, which loads that root into the store.

#include <benchmark/benchmark.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <optional>

#include "src/control_plane/root_store.hpp"

namespace {

using zarn::control_plane::load_root_cert_store;

void BM_LoadRootCertStore(benchmark::State& state) {
  for (auto _ : state) {
    auto store = load_root_cert_store(std::nullopt);
    benchmark::DoNotOptimize(store->anchor_count());
  }
}
BENCHMARK(BM_LoadRootCertStore)->Unit(benchmark::kMicrosecond);

void BM_FirstVerificationOfABuiltInRoot(benchmark::State& state) {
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
BENCHMARK(BM_FirstVerificationOfABuiltInRoot)->Unit(benchmark::kMicrosecond);

}  // namespace
