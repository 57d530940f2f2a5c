// The built-in roots load into a store when a verification first asks for their subject: every
// one of them must be found that way, by any number of threads at once, and nothing else.

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "src/control_plane/root_store.hpp"
#include "tests/support/test_pki.hpp"

namespace zarn::control_plane {
namespace {

using X509Handle = std::shared_ptr<X509>;

// Every certificate of the bundle the program was built with, parsed here on its own.
std::vector<X509Handle> bundle_certificates() {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(ZARN_WEB_PKI_BUNDLE, "r"), BIO_free);
  std::vector<X509Handle> certs;
  if (!bio) return certs;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certs.emplace_back(cert, X509_free);
  return certs;
}

// X509_V_OK, or why `cert` does not verify against `store` (validity dates aside: roots of the
// bundle may have expired since the program was built).
int verify(const RootCertStore& store, X509* cert) {
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), cert, nullptr) != 1) return -1;
  X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(ctx.get()), X509_V_FLAG_NO_CHECK_TIME);
  X509_verify_cert(ctx.get());
  return X509_STORE_CTX_get_error(ctx.get());
}

TEST(RootCertStore, EveryBuiltInRootLoadsWhenAVerificationNeedsIt) {
  const auto roots = bundle_certificates();
  ASSERT_GT(roots.size(), 100u);
  const auto store = load_root_cert_store(std::nullopt);
  const std::size_t anchors = store->anchor_count();
  EXPECT_EQ(anchors, roots.size());

  // Several threads ask for the same roots together; each root loads once.
  std::vector<std::thread> threads;
  std::vector<std::vector<int>> outcomes(4);
  for (auto& outcome : outcomes) {
    threads.emplace_back([&] {
      for (const auto& root : roots) outcome.push_back(verify(*store, root.get()));
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& outcome : outcomes) {
    for (std::size_t i = 0; i < roots.size(); ++i) {
      EXPECT_EQ(outcome[i], X509_V_OK) << X509_verify_cert_error_string(outcome[i]) << " for root " << i;
    }
  }
  EXPECT_EQ(store->anchor_count(), anchors);
}

TEST(RootCertStore, CertificatesOutsideTheBuiltInRootsStayUntrusted) {
  const auto store = load_root_cert_store(std::nullopt);
  const std::size_t anchors = store->anchor_count();
  const auto& pki = test_support::test_pki();
  EXPECT_EQ(verify(*store, pki.ca.cert.get()), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
  EXPECT_EQ(verify(*store, pki.leaf.cert.get()), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  EXPECT_EQ(store->anchor_count(), anchors);

  // With the private bundle, the same leaf verifies.
  const auto with_bundle = load_root_cert_store(pki.ca_bundle);
  EXPECT_EQ(with_bundle->anchor_count(), anchors + 1);
  EXPECT_EQ(verify(*with_bundle, pki.leaf.cert.get()), X509_V_OK);
}

}  // namespace
}  // namespace zarn::control_plane
