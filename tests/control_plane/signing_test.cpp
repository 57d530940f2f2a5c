#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/crypto/digest.hpp"
#include "src/control_plane/signing.hpp"

namespace zarn::control_plane {
namespace {

const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(UrlPath, Table) {
  const struct {
    std::string_view url;
    std::optional<std::string_view> path;
  } cases[] = {
      {"https://cp.example:8443/v1/nodes/x/heartbeat", "/v1/nodes/x/heartbeat"},
      {"https://cp.example/prefix/v1/jobs?wait=20&x=%2F", "/prefix/v1/jobs?wait=20&x=%2F"},
      {"https://cp.example//a/../B", "//a/../B"},
      {"https://cp.example", std::nullopt},
      {"https://cp.example?x=1", std::nullopt},
      {"cp.example/v1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(url_path(c.url), c.path) << c.url;
}

TEST(SignNodeRequest, SignsTheFourLinesWithoutTrailingLineFeed) {
  EXPECT_EQ(sign_node_request("secret", "POST", "/v1/nodes/n/heartbeat", "1700000000", "abc"),
            crypto::hmac_sha256_hex("secret", "POST\n/v1/nodes/n/heartbeat\n1700000000\n" + kAbcSha));
  EXPECT_EQ(sign_node_request("secret", "GET", "/", "5", ""), crypto::hmac_sha256_hex("secret", "GET\n/\n5\n" + kEmptySha));
  EXPECT_NE(sign_node_request("secret", "GET", "/", "5", ""), crypto::hmac_sha256_hex("secret", "GET\n/\n5\n" + kEmptySha + "\n"));
  const std::string long_key(100, 'k');
  EXPECT_EQ(sign_node_request(long_key, "GET", "/", "5", ""), crypto::hmac_sha256_hex(long_key, "GET\n/\n5\n" + kEmptySha));
}

TEST(NodeAuthHeaders, HeadersInOrderAndSignatureOverOwnTimestampAndPath) {
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const auto headers = node_auth_headers("s3cret", "POST", "https://cp.example/base/v1/claim?x=1", "{}");
  ASSERT_EQ(headers.size(), 3u);
  EXPECT_EQ(headers[0], (std::pair<std::string, std::string>{"x-node-secret", "s3cret"}));
  EXPECT_EQ(headers[1].first, "x-node-timestamp");
  EXPECT_GE(std::stoll(headers[1].second), before);
  EXPECT_EQ(headers[2].first, "x-node-signature");
  EXPECT_EQ(headers[2].second,
            crypto::hmac_sha256_hex("s3cret", "POST\n/base/v1/claim?x=1\n" + headers[1].second + "\n" + crypto::sha256_hex("{}")));

  const auto root = node_auth_headers("", "GET", "http://127.0.0.1:1", "");
  EXPECT_EQ(root[0].second, "");
  EXPECT_EQ(root[2].second, crypto::hmac_sha256_hex("", "GET\n/\n" + root[1].second + "\n" + kEmptySha));
}

TEST(UsageReceiptSignature, CoversTheSigningTextAndNotTheSignature) {
  models::NodeUsageReceipt receipt{.receipt_id = Uuid::random_v4(), .request_id = Uuid::random_v4(), .model = "m",
                                   .tokens_in = 3, .tokens_out = 5, .duration_ms = 120, .success = true,
                                   .completed_at = UtcTime::from_unix(1'700'000'000, 5)};
  const auto node = Uuid::random_v4();
  const auto signature = sign_node_usage_receipt("secret", node, receipt);
  EXPECT_EQ(signature, crypto::to_hex(crypto::hmac_sha256("secret", receipt.signing_payload(node))));
  receipt.signature = signature;
  EXPECT_EQ(sign_node_usage_receipt("secret", node, receipt), signature);
  receipt.tokens_out = 6;
  EXPECT_NE(sign_node_usage_receipt("secret", node, receipt), signature);
}

}  // namespace
}  // namespace zarn::control_plane
