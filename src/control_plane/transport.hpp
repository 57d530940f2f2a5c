#pragma once
// Building the one control-plane HTTP client from the configuration, and the transport policy
// checked before it: pins exclude the insecure mode and non-HTTPS URLs, and the node secret
// only ever travels over HTTPS or to a loopback host.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/config/cli.hpp"
#include "src/control_plane/http_client.hpp"
#include "src/control_plane/pool.hpp"
#include "src/control_plane/root_store.hpp"

namespace zarn::control_plane {

// HTTPS, or plain HTTP to localhost, 127.0.0.1 or ::1, the host as libcurl reads it: the URLs
// the node secret may go to. The HTTP client holds the same rule at the connected address.
bool node_secret_may_travel_to(std::string_view url);

// Throws zarn::Error when pins come with the insecure mode or a non-HTTPS URL, or when a URL
// would carry the node secret in the clear to another host.
void validate_control_plane_transport_policy(const config::Cli& cli, const std::vector<std::string>& base_urls,
                                             const std::optional<std::vector<std::string>>& pins);

// max(claim long poll + 5 s, api request timeout, 15 s), the sum saturating.
std::chrono::seconds control_plane_request_timeout(const config::Cli& cli);

// The built-in roots plus the bundle of `api_ca_cert_path` (tilde-expanded), when given.
std::shared_ptr<const RootCertStore> load_root_cert_store(const config::Cli& cli);

// The verifying, pinned or insecure client the options select; throws zarn::Error.
std::shared_ptr<HttpClient> build_http_client(const config::Cli& cli);

// The agent's pool: cooldowns of max(base option, 1 s) up to max(max option, base), HTTPS
// required of discovered replicas exactly when pins are configured.
std::shared_ptr<ControlPlanePool> build_control_plane_pool(const boost::asio::any_io_executor& executor,
                                                           const config::Cli& cli, std::vector<std::string> base_urls,
                                                           std::optional<std::vector<std::string>> pins,
                                                           std::shared_ptr<status::AgentStatusWriter> status_writer);

}  // namespace zarn::control_plane
