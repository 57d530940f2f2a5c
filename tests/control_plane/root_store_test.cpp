// The built-in roots load into a store when a verification first asks for their subject: every
// one of them must be found that way, by any number of threads at once, and nothing else. Roots
// that share a subject must never be seen one without the other.

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "src/control_plane/root_store.hpp"
#include "tests/support/temp_dir.hpp"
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

// Two built-in roots with one subject name, if the bundle has such a pair.
std::optional<std::pair<X509Handle, X509Handle>> roots_sharing_a_subject(const std::vector<X509Handle>& roots) {
  for (std::size_t i = 0; i < roots.size(); ++i) {
    for (std::size_t j = i + 1; j < roots.size(); ++j) {
      if (X509_NAME_cmp(X509_get_subject_name(roots[i].get()), X509_get_subject_name(roots[j].get())) == 0) {
        return std::pair(roots[i], roots[j]);
      }
    }
  }
  return std::nullopt;
}

std::size_t certificates_held(const RootCertStore& store) {
  X509_STORE_lock(store.get());
  const int held = sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get()));
  X509_STORE_unlock(store.get());
  return static_cast<std::size_t>(held);
}

TEST(RootCertStore, RootsSharingASubjectAreNeverSeenOneWithoutTheOther) {
  const auto pair = roots_sharing_a_subject(bundle_certificates());
  if (!pair) GTEST_SKIP() << "no two built-in roots share a subject";
  // One thread verifies the first root, which loads their subject; the other verifies the
  // second root as soon as the store holds anything of it.
  for (int round = 0; round < 20; ++round) {
    const auto store = load_root_cert_store(std::nullopt);
    std::atomic<bool> watching = false;
    std::atomic<bool> first_done = false;
    int second = -1;
    std::thread other([&] {
      watching = true;
      while (certificates_held(*store) == 0 && !first_done) {
      }
      second = verify(*store, pair->second.get());
    });
    while (!watching) {
    }
    const int first = verify(*store, pair->first.get());
    first_done = true;
    other.join();
    ASSERT_EQ(first, X509_V_OK) << X509_verify_cert_error_string(first) << " in round " << round;
    ASSERT_EQ(second, X509_V_OK) << X509_verify_cert_error_string(second) << " in round " << round;
  }
}

// A self-signed certificate with the subject of `root` and a key of its own.
X509Handle namesake_of(X509* root) {
  const auto& key = test_support::test_pki().ca.key;
  X509Handle cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_subject_name(cert.get(), X509_get_subject_name(root));
  X509_set_issuer_name(cert.get(), X509_get_subject_name(root));
  X509_set_pubkey(cert.get(), key.get());
  X509_sign(cert.get(), key.get(), EVP_sha256());
  return cert;
}

TEST(RootCertStore, ABundleCertificateNamedLikeABuiltInRootHidesNothing) {
  const auto roots = bundle_certificates();
  ASSERT_FALSE(roots.empty());
  const auto namesake = namesake_of(roots.front().get());
  test_support::TempDir dir;
  const auto bundle = dir / "bundle.pem";
  {
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new_file(bundle.c_str(), "w"), BIO_free);
    ASSERT_TRUE(out && PEM_write_bio_X509(out.get(), namesake.get()) == 1);
  }
  const auto store = load_root_cert_store(bundle);
  EXPECT_EQ(store->anchor_count(), roots.size() + 1);
  EXPECT_EQ(verify(*store, roots.front().get()), X509_V_OK);
  EXPECT_EQ(verify(*store, namesake.get()), X509_V_OK);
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
