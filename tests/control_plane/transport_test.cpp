#include <gtest/gtest.h>


#include <limits>

#include "core/text/text.hpp"
#include "src/control_plane/certificate.hpp"
#include "src/control_plane/transport.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"

namespace zarn::control_plane {
namespace {

using test_support::error_text;
using test_support::test_pki;
using test_support::write_file;

const std::string kPin(64, 'a');

TEST(TransportPolicy, Table) {
  config::Cli insecure{};
  insecure.api_insecure_skip_verify = true;
  const config::Cli plain{};
  const std::optional<std::vector<std::string>> pins = std::vector<std::string>{kPin};
  const struct {
    const config::Cli& cli;
    std::vector<std::string> urls;
    std::optional<std::vector<std::string>> pins;
    std::string expected;
  } cases[] = {
      {insecure, {"https://a.example"}, pins,
       "ZARN_API_CERT_SHA256_PINS cannot be combined with ZARN_API_INSECURE_SKIP_VERIFY"},
      {plain, {"http://127.0.0.1:8080", "HTTPS://b.example", "https://c.example"}, pins,
       "ZARN_API_CERT_SHA256_PINS requires HTTPS control plane URLs; found non-HTTPS origin(s): "
       "http://127.0.0.1:8080, HTTPS://b.example"},
      {plain, {"https://a.example"}, pins, "no error"},
      {insecure, {"https://a.example", "http://localhost:8080", "http://127.0.0.1", "http://[::1]:9"}, std::nullopt,
       "no error"},
      {plain, {"https://a.example", "http://cp.example"}, std::nullopt,
       "control plane URL http://cp.example must use https:// (plain http:// is accepted only for localhost, "
       "127.0.0.1 or ::1, because requests carry the node secret)"},
      {plain, {"https://a.example", "http://ops:it's@cp.example"}, pins,
       "ZARN_API_CERT_SHA256_PINS requires HTTPS control plane URLs; found non-HTTPS origin(s): "
       "http://[redacted]@cp.example"},
      {plain, {"http://ops:pa\\ss@cp.example"}, std::nullopt,
       "control plane URL http://[redacted]@cp.example must use https:// (plain http:// is accepted only for "
       "localhost, 127.0.0.1 or ::1, because requests carry the node secret)"},
      {plain, {"http://localhost.evil.example"}, std::nullopt,
       "control plane URL http://localhost.evil.example must use https:// (plain http:// is accepted only for "
       "localhost, 127.0.0.1 or ::1, because requests carry the node secret)"},
  };
  // Hosts that only look like this machine: the host is the one libcurl connects to.
  for (const std::string url : {"http://127.0.0.1.evil.test:8080/x", "http://127.0.0.1-x.test", "http://127.0.0.1.10.0.0.5",
                                "http://[::1].evil.test", "http://localhost@10.0.0.5"}) {
    EXPECT_EQ(error_text([&] { validate_control_plane_transport_policy(plain, {url}, std::nullopt); }),
              "control plane URL " + text::mask_url_credentials(url) +
                  " must use https:// (plain http:// is accepted only for localhost, 127.0.0.1 or ::1, because "
                  "requests carry the node secret)")
        << url;
  }
  for (const auto& c : cases) {
    EXPECT_EQ(error_text([&] { validate_control_plane_transport_policy(c.cli, c.urls, c.pins); }), c.expected);
  }
}

TEST(TransportPolicy, RequestTimeoutIsTheLargestOfItsThreeBounds) {
  const struct {
    std::uint64_t long_poll;
    std::uint64_t request;
    std::int64_t expected;
  } cases[] = {{20, 45, 45}, {60, 45, 65}, {0, 5, 15}, {std::numeric_limits<std::uint64_t>::max(), 1, 3'153'600'000}};
  for (const auto& c : cases) {
    config::Cli cli{};
    cli.claim_long_poll_timeout_secs = c.long_poll;
    cli.api_request_timeout_secs = c.request;
    EXPECT_EQ(control_plane_request_timeout(cli).count(), c.expected) << c.long_poll;
  }
}

TEST(BuildHttpClient, ModesFromTheOptions) {
  config::Cli insecure{};
  insecure.api_insecure_skip_verify = true;
  insecure.api_ca_cert_path = "/nonexistent/bundle.pem";  // not read in the insecure mode
  EXPECT_FALSE(build_http_client(insecure)->reports_peer_certificate());
  insecure.api_cert_sha256_pins = kPin;
  EXPECT_EQ(error_text([&] { build_http_client(insecure); }),
            "ZARN_API_CERT_SHA256_PINS cannot be combined with ZARN_API_INSECURE_SKIP_VERIFY");

  config::Cli verifying{};
  verifying.api_ca_cert_path = test_pki().ca_bundle.string();
  const auto client = build_http_client(verifying);
  EXPECT_TRUE(client->reports_peer_certificate());
  EXPECT_EQ(client->trust_anchor_count(), load_root_cert_store(std::nullopt)->anchor_count() + 1);
}

TEST(BuildControlPlanePool, CooldownsAndHttpsRuleFromTheOptions) {
  config::Cli cli{};
  cli.control_plane_failure_base_delay_secs = 0;  // raised to 1 s
  cli.control_plane_failure_max_delay_secs = 0;   // raised to the base
  auto pool = build_control_plane_pool(test_support::test_runtime().executor(), cli, {"https://a.example"}, std::nullopt, nullptr);
  EXPECT_FALSE(pool->require_https());
  for (int i = 0; i < 3; ++i) {
    const auto cooldown = test_support::run_async(pool->mark_failure(0))->cooldown;
    EXPECT_GE(cooldown, std::chrono::milliseconds(800));
    EXPECT_LE(cooldown, std::chrono::milliseconds(1200));
  }
  EXPECT_TRUE(build_control_plane_pool(test_support::test_runtime().executor(), cli, {"https://a.example"},
                                       std::vector<std::string>{kPin}, nullptr)
                  ->require_https());
}

TEST(RootCertStore, BundleProblems) {
  test_support::TempDir dir;
  const auto& pki = test_pki();
  const auto built_in = load_root_cert_store(std::nullopt)->anchor_count();
  EXPECT_GT(built_in, 100u);

  const auto path = dir / "bundle.pem";
  const std::string read_failure = "failed to read API CA certificate bundle from " + path.string() + ": ";
  const std::string parse_failure = "failed to parse API CA certificate bundle from " + path.string();
  EXPECT_TRUE(error_text([&] { load_root_cert_store(path); }).starts_with(read_failure));

  // A certificate block whose base64 decodes but whose bytes are no certificate.
  const std::string corrupt = "-----BEGIN CERTIFICATE-----\nAAECAwQFBgcICQ==\n-----END CERTIFICATE-----\n";
  const struct {
    std::string content;
    std::string expected;
  } failures[] = {
      {"", parse_failure + ": invalid PEM certificate bundle"},
      {"-----BEGIN PRIVATE KEY-----\nAAECAwQFBgcICQ==\n-----END PRIVATE KEY-----\n",
       parse_failure + ": invalid PEM certificate bundle"},
      {corrupt, parse_failure},
  };
  for (const auto& f : failures) {
    write_file(path, f.content);
    EXPECT_EQ(error_text([&] { load_root_cert_store(path); }), f.expected);
  }
  write_file(path, "-----BEGIN CERTIFICATE-----\nAAECAwQFBgcICQ==\n");  // no end line
  EXPECT_TRUE(error_text([&] { load_root_cert_store(path); }).starts_with(parse_failure + ": invalid PEM certificate bundle: "));

  write_file(path, "comment line\n" + pki.ca.pem + corrupt + pki.second_leaf.pem);
  EXPECT_EQ(load_root_cert_store(path)->anchor_count(), built_in + 2);
}

TEST(CertificateMetadata, SubjectAndExpiry) {
  const auto& leaf = test_pki().leaf;
  const auto metadata =
      parse_der_certificate_metadata(std::span(reinterpret_cast<const unsigned char*>(leaf.der.data()), leaf.der.size()));
  EXPECT_EQ(metadata.subject, "CN=zarn test leaf, O=Zarn Tests");
  EXPECT_EQ(metadata.not_after.subsec_nanos(), 0u);
  EXPECT_GT(metadata.not_after, UtcTime::now());
  const std::string junk = "junk";
  EXPECT_TRUE(error_text([&] {
                parse_der_certificate_metadata(std::span(reinterpret_cast<const unsigned char*>(junk.data()), junk.size()));
              }).starts_with("failed to parse X.509 certificate: "));
}

}  // namespace
}  // namespace zarn::control_plane
