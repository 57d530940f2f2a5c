/*
 * Builds a small X.509 hierarchy with OpenSSL and hands it to the tests as one shared object. The
 * first call of test_pki runs make_pki, which makes a CA before the leaves it signs, since a leaf
 * needs its issuer's name and key. Each certificate is filled in and signed by make_certificate,
 * then finish derives its DER, PEM and digest. The trusted CA's PEM also goes to a temporary file
 * that is removed when the process exits normally.
 */
#include "tests/support/test_pki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "core/crypto/digest.hpp"

namespace zarn::test_support {

namespace {

// A throw from here leaves the static in test_pki unset, so the next call builds everything again.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

std::shared_ptr<EVP_PKEY> make_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key generation");
  return {key, EVP_PKEY_free};
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // No configuration database is attached, so `value` must be complete in itself and cannot refer
  // to a section.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr && X509_add_ext(cert, ext, -1) == 1, "extension");
  // X509_add_ext stores a copy, so the original is still ours to free.
  X509_EXTENSION_free(ext);
}

// Call this only after signing: the DER, and with it the digest, covers the signature.
TestCertificate finish(std::shared_ptr<X509> cert, std::shared_ptr<EVP_PKEY> key, std::string subject) {
  TestCertificate out{cert, key, {}, {}, {}, std::move(subject)};
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, which is why OPENSSL_free follows
  // the copy.
  const int length = i2d_X509(cert.get(), &der);
  check(length > 0, "DER encoding");
  out.der.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  out.sha256 = crypto::sha256_hex(out.der);
  BIO* bio = BIO_new(BIO_s_mem());
  check(PEM_write_bio_X509(bio, cert.get()) == 1, "PEM encoding");
  char* data = nullptr;
  // `data` points into the BIO's own memory, so the text is copied out before BIO_free.
  const long size = BIO_get_mem_data(bio, &data);
  out.pem.assign(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

// A CA when `issuer` is null (self-signed), else a server leaf for `alt_names`.
TestCertificate make_certificate(const std::string& common_name, const TestCertificate* issuer,
                                 const char* alt_names) {
  static long serial = 1;
  auto key = make_key();
  std::shared_ptr<X509> cert(X509_new(), X509_free);
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Starting an hour in the past keeps a slightly slow clock from rejecting the certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Zarn Tests"), -1, -1,
                             0);
  X509_set_pubkey(cert.get(), key.get());
  X509* issuer_cert = issuer != nullptr ? issuer->cert.get() : cert.get();
  // The subject must be complete by now, because a self-signed certificate takes its issuer name
  // from itself.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer_cert));
  if (issuer == nullptr) {
    add_extension(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), issuer_cert, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), issuer_cert, NID_subject_alt_name, alt_names);
  }
  EVP_PKEY* signer = issuer != nullptr ? issuer->key.get() : key.get();
  // Signing comes last, as a later change to any field would invalidate the signature.
  check(X509_sign(cert.get(), signer, EVP_sha256()) > 0, "signing");
  return finish(cert, key, "CN=" + common_name + ", O=Zarn Tests");
}

TestPki make_pki() {
  TestPki pki;
  pki.ca = make_certificate("zarn test CA", nullptr, nullptr);
  pki.leaf = make_certificate("zarn test leaf", &pki.ca, "IP:127.0.0.1,IP:::1,DNS:localhost");
  pki.second_leaf = make_certificate("zarn second leaf", &pki.ca, "IP:127.0.0.1,DNS:localhost");
  pki.wrong_name_leaf = make_certificate("zarn wrong name", &pki.ca, "DNS:wrong.example");
  // This CA stays out of both the result and the bundle, so a client given only the bundle finds
  // no issuer for the leaf.
  const auto other_ca = make_certificate("zarn untrusted CA", nullptr, nullptr);
  pki.untrusted_leaf = make_certificate("zarn untrusted leaf", &other_ca, "IP:127.0.0.1,DNS:localhost");
  // The process ID keeps test processes running side by side from sharing one file.
  pki.ca_bundle = std::filesystem::temp_directory_path() / ("zarn-test-ca-" + std::to_string(::getpid()) + ".pem");
  std::ofstream(pki.ca_bundle) << pki.ca.pem;
  return pki;
}

}  // namespace

const TestPki& test_pki() {
  static const struct Holder {
    TestPki pki = make_pki();
    ~Holder() {
      // The error code overload is used because an exception leaving a destructor would end the
      // process.
      std::error_code ignored;
      std::filesystem::remove(pki.ca_bundle, ignored);
    }
  } holder;
  return holder.pki;
}

}  // namespace zarn::test_support
