#pragma once
// Certificates made at test time with OpenSSL: a test CA with two leaves for 127.0.0.1 and
// localhost, a leaf of the same CA for another name, and a leaf for 127.0.0.1 from a CA that
// nothing trusts. Made once per test process.

#include <filesystem>
#include <memory>
#include <string>

using X509 = struct x509_st;
using EVP_PKEY = struct evp_pkey_st;

namespace zarn::test_support {

struct TestCertificate {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
  std::string der;
  std::string pem;
  std::string sha256;   // lower-case hex of the DER, the form of a certificate pin
  std::string subject;  // as the agent renders it, e.g. "CN=zarn test leaf, O=Zarn Tests"
};

struct TestPki {
  TestCertificate ca;
  TestCertificate leaf;             // 127.0.0.1, ::1, localhost; signed by `ca`
  TestCertificate second_leaf;      // 127.0.0.1, localhost, another key; signed by `ca`
  TestCertificate wrong_name_leaf;  // wrong.example; signed by `ca`
  TestCertificate untrusted_leaf;   // 127.0.0.1, localhost; signed by a CA of its own
  std::filesystem::path ca_bundle;  // PEM file holding `ca`
};

const TestPki& test_pki();

}  // namespace zarn::test_support
