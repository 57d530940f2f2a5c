/*
 * Runs one replica refresh at a time against a scripted local server and checks what ends up in
 * the endpoint pool, the status file and the log. A test scripts the JSON reply on the fake,
 * builds a rig whose pool starts with the fake's own URL, refreshes, then compares the URLs. The
 * pool outlives each refresh within a test, so repeated refreshes show what is deduplicated,
 * capped or warned about again.
 */
#include <gtest/gtest.h>


#include "src/control_plane/discovery.hpp"
#include "tests/support/control_plane_rig.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/fake_control_plane.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_async.hpp"

namespace zarn::control_plane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::FakeControlPlane;
using test_support::run_async;

const std::string kReplicas = "/v1/control-plane/replicas";

struct Rig : test_support::ControlPlaneRig {
  using ControlPlaneRig::ControlPlaneRig;

  // Yields the error as text, or "no error" on success, so a test can compare failures and
  // successes with the same string check.
  std::string refresh() {
    return test_support::error_text([&] { run_async(refresh_control_plane_replicas(client, pool)); });
  }
  std::vector<std::string> urls() { return run_async(pool->base_urls()); }
};

// Four entries yield two additions: the second r1 and the fake's own URL are already known. Order
// follows the reply after the configured endpoint, and r2 keeps its trailing slash.
TEST(ReplicaDiscovery, AppendsAdvertisedReplicasOnceWithoutNodeHeaders) {
  FakeControlPlane fake;
  fake.respond("GET", kReplicas,
               {.body = R"([{"advertise_url":"https://r1.example","region":"eu"},)"
                        R"({"advertise_url":"https://r1.example"},{"advertise_url":")" +
                        fake.base_url() + R"("},{"advertise_url":"https://r2.example/"}])"});
  Rig rig({fake.base_url()});
  EXPECT_EQ(rig.refresh(), "no error");
  EXPECT_EQ(rig.urls(), (std::vector<std::string>{fake.base_url(), "https://r1.example", "https://r2.example/"}));
  EXPECT_EQ(rig.status().control_planes, rig.urls());
  EXPECT_EQ(rig.status().active_control_plane, fake.base_url());
  const auto request = fake.requests().at(0);
  EXPECT_FALSE(request.header("x-node-secret"));
  EXPECT_FALSE(request.header("x-node-signature"));

  // Nothing new: still mirrored into the status file.
  fake.respond("GET", kReplicas, {.body = "[]"});
  // Read after the first refresh, so a later timestamp can only come from the second one, which
  // adds no URL.
  const auto before = rig.status().updated_at;
  EXPECT_EQ(rig.refresh(), "no error");
  EXPECT_EQ(rig.urls().size(), 3u);
  EXPECT_GT(rig.status().updated_at, before);
}

TEST(ReplicaDiscovery, ABadReplyAppendsNothing) {
  FakeControlPlane fake;
  Rig rig({fake.base_url()});
  // Only the prefix is fixed; the parser's own detail follows it, hence starts_with below.
  const std::string decode_failure = "failed to decode JSON response from " + fake.base_url() + kReplicas + ": ";
  // An object instead of an array, an entry without advertise_url, and one with a number. In the
  // last two a valid entry comes first, so adding entries while still decoding would leave
  // ok.example in the pool.
  for (const std::string body : {R"({"replicas":[]})", R"([{"advertise_url":"https://ok.example"},{"url":"x"}])",
                                 R"([{"advertise_url":"https://ok.example"},{"advertise_url":7}])"}) {
    fake.respond("GET", kReplicas, {.body = body});
    EXPECT_TRUE(rig.refresh().starts_with(decode_failure)) << body;
  }
  fake.respond("GET", kReplicas, {.status = 500, .body = "oops"});
  EXPECT_EQ(rig.refresh(), "request to " + fake.base_url() + kReplicas + " failed with 500 Internal Server Error: oops");
  // The pool is shared by all four bad replies, so this one count covers them all.
  EXPECT_EQ(rig.urls().size(), 1u);
}

// Plain http to another host is dropped in both rigs. Plain http to loopback is accepted by the
// first rig but not by the second, which has a pin. The configured plain http endpoint stays in
// either case, as only discovered URLs are filtered.
TEST(ReplicaDiscovery, ReplicasMustKeepTheNodeSecretSafe) {
  FakeControlPlane fake;
  fake.respond("GET", kReplicas,
               {.body = R"([{"advertise_url":"http://plain.example"},{"advertise_url":"http://127.0.0.1:9"},)"
                        R"({"advertise_url":"https://safe.example"}])"});
  Rig open({fake.base_url()});
  open.refresh();
  EXPECT_EQ(open.urls(), (std::vector<std::string>{fake.base_url(), "http://127.0.0.1:9", "https://safe.example"}));
  Rig pinned({fake.base_url()}, {std::string(64, 'a')});
  pinned.refresh();
  EXPECT_EQ(pinned.urls(), (std::vector<std::string>{fake.base_url(), "https://safe.example"}));
}

TEST(ReplicaDiscovery, AHugeReplicaListAddsAFewReplicasAndOneWarning) {
  FakeControlPlane fake;
  std::string body = "[";
  for (int i = 0; i < 100'000; ++i) {
    body += (i == 0 ? "" : ",") + std::string(R"({"advertise_url":"https://r)") + std::to_string(i) + R"(.example"})";
  }
  body += "]";
  fake.respond("GET", kReplicas, {.body = body});
  test_support::LogCapture log;
  Rig rig({fake.base_url()});
  EXPECT_EQ(rig.refresh(), "no error");
  const auto urls = rig.urls();
  // The configured endpoint does not count towards the limit: 1 + 64 = 65 URLs, the last being r63
  // because numbering starts at 0.
  ASSERT_EQ(urls.size(), 1 + ControlPlanePool::kMaxDiscoveredEndpoints);
  EXPECT_EQ(urls.back(), "https://r63.example");
  EXPECT_EQ(rig.status().control_planes, urls);

  EXPECT_EQ(rig.refresh(), "no error");
  EXPECT_EQ(rig.urls(), urls);
  // 100000 advertised minus 64 kept leaves 99936. The second refresh meets the full pool and must
  // not repeat the warning.
  const std::string warning =
      "warning ignoring discovered control plane replicas beyond the limit limit=64 ignored_control_planes=99936\n";
  const auto text = log.text();
  EXPECT_NE(text.find(warning), std::string::npos) << text.substr(0, 2000);
  // First and last match at the same position means exactly one occurrence.
  EXPECT_EQ(text.find(warning), text.rfind(warning)) << "warned once";
}

// A reply cannot flood the node: URLs too long for a base URL, URLs that are not http(s) with a
// host, and plain http to other hosts are dropped, and each refresh tells of them in one
// warning that counts them and shows a few.
TEST(ReplicaDiscovery, RefusedReplicasAreDroppedAndToldInOneWarningPerRefresh) {
  FakeControlPlane fake;
  // The filler alone is as long as the limit, so scheme and suffix push the URL past it.
  const std::string too_long = "https://" + std::string(ControlPlanePool::kMaxReplicaUrlBytes, 'r') + ".example";
  std::string body = R"([{"advertise_url":")" + too_long + R"("},{"advertise_url":"ftp://files.example"},)"
                     R"({"advertise_url":""},{"advertise_url":"https://ops:pw@"},)";
  for (int i = 0; i < 1000; ++i) {
    body += R"({"advertise_url":"http://10.0.)" + std::to_string(i / 256) + "." + std::to_string(i % 256) + R"("},)";
  }
  body += R"({"advertise_url":"https://ok.example"}])";
  fake.respond("GET", kReplicas, {.body = body});
  Rig rig({fake.base_url()});
  test_support::LogCapture log;
  for (int refresh = 0; refresh < 2; ++refresh) EXPECT_EQ(rig.refresh(), "no error");
  EXPECT_EQ(rig.urls(), (std::vector<std::string>{fake.base_url(), "https://ok.example"}));

  const std::string text = log.text();
  // 1004 is the 1000 plain http hosts plus four others: the overlong URL, the ftp one, the empty
  // one and the one with credentials but no host.
  const std::string warning = "warning ignoring discovered control plane replicas ignored_control_planes=1004 examples=";
  std::size_t warnings = 0;
  for (std::size_t at = text.find(warning); at != std::string::npos; at = text.find(warning, at + 1)) ++warnings;
  // Unlike the limit warning, this one returns with each refresh, so two refreshes give two.
  EXPECT_EQ(warnings, 2u) << text.substr(0, 2000);
  // The overlong URL is shown by its first 128 characters only, which keeps a huge entry from
  // filling the log.
  for (const std::string& example : {too_long.substr(0, 128) + "... (longer than 2048 bytes)",
                                    std::string("ftp://files.example (not an http or https URL with a host)")}) {
    EXPECT_NE(text.find(example), std::string::npos) << example;
  }
  EXPECT_LT(text.size(), 4096u) << "one line per refresh, not one per URL";
}

}  // namespace
}  // namespace zarn::control_plane
