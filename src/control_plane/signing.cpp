/*
 * Builds the text a node signs and the headers that carry the result. For a request,
 * node_auth_headers reads the clock, cuts the path out of the URL and passes both to
 * sign_node_request, so the timestamp sent is the same string that was signed. Usage receipts are
 * signed separately, over a payload they build themselves.
 */
#include "src/control_plane/signing.hpp"

#include <chrono>

#include "core/crypto/digest.hpp"

namespace zarn::control_plane {

std::optional<std::string_view> url_path(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const auto slash = url.find('/', scheme_end + 3);
  if (slash == std::string_view::npos) return std::nullopt;
  return url.substr(slash);
}

std::string sign_node_request(std::string_view node_secret, std::string_view method, std::string_view path,
                              std::string_view timestamp, std::string_view body) {
  std::string text;
  // 67 is three line feeds plus the 64 hex digits of the body digest.
  text.reserve(method.size() + path.size() + timestamp.size() + 67);
  text.append(method).append("\n").append(path).append("\n").append(timestamp).append("\n");
  text.append(crypto::sha256_hex(body));
  return crypto::hmac_sha256_hex(node_secret, text);
}

std::string sign_node_usage_receipt(std::string_view node_secret, const Uuid& node_id,
                                    const models::NodeUsageReceipt& receipt) {
  return crypto::hmac_sha256_hex(node_secret, receipt.signing_payload(node_id));
}

HeaderList node_auth_headers(std::string_view node_secret, std::string_view method, std::string_view url,
                             std::string_view body) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  std::string timestamp = std::to_string(seconds.count());
  const std::string_view path = url_path(url).value_or("/");
  std::string signature = sign_node_request(node_secret, method, path, timestamp, body);
  return {{"x-node-secret", std::string(node_secret)},
          {"x-node-timestamp", std::move(timestamp)},
          {"x-node-signature", std::move(signature)}};
}

}  // namespace zarn::control_plane
