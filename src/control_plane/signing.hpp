#pragma once
// How a node proves that a request comes from it: the node secret, the time of signing and an
// HMAC-SHA-256 over method, path, time and body digest, keyed with the node secret.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/models/usage_receipt.hpp"

namespace zarn::control_plane {

// The path of a URL from the first "/" after "://" to the end, query included, exactly as
// written; none when the URL has no "://" or nothing after the host starts with "/".
std::optional<std::string_view> url_path(std::string_view url);

// Lower-case hex HMAC-SHA-256, keyed with `node_secret`, over the four lines
// method, path, timestamp and the lower-case hex SHA-256 of `body`.
std::string sign_node_request(std::string_view node_secret, std::string_view method, std::string_view path,
                              std::string_view timestamp, std::string_view body);

// Lower-case hex HMAC-SHA-256, keyed with `node_secret`, over the receipt's signing text for
// `node_id`; the receipt's own `signature` takes no part.
std::string sign_node_usage_receipt(std::string_view node_secret, const Uuid& node_id,
                                    const models::NodeUsageReceipt& receipt);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The three node headers (x-node-secret, x-node-timestamp, x-node-signature, in this order)
// for a request to `url`, signed at the wall clock's current second.
HeaderList node_auth_headers(std::string_view node_secret, std::string_view method, std::string_view url,
                             std::string_view body);

}  // namespace zarn::control_plane
