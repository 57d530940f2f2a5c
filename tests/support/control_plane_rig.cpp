/*
 * A status writer, an HTTP client and an endpoint pool are wired together around one temporary
 * folder, and accessors read the outcome back. The pool is given the same writer that the rig
 * holds, so what it reports ends in status.json, which status() parses afresh on each call.
 */
#include "tests/support/control_plane_rig.hpp"

#include <chrono>

#include "tests/support/run_async.hpp"
#include "tests/support/test_pki.hpp"

namespace zarn::test_support {

// The pool's constructor takes the writer, so writer has to stay declared before pool. Both client
// and pool copy the pins; only base_urls is moved, as it has one user.
ControlPlaneRig::ControlPlaneRig(std::vector<std::string> base_urls, std::vector<std::string> pins)
    // Every change written at once, time stamps alone included, so that tests read each one.
    : writer(status::AgentStatusWriter::create(dir / "status.json", {}, std::chrono::nanoseconds::zero())),
      client(std::make_shared<control_plane::HttpClient>(control_plane::HttpClientSettings{
          .tls = control_plane::VerifiedTls{control_plane::load_root_cert_store(test_pki().ca_bundle), pins}})),
      pool(std::make_shared<control_plane::ControlPlanePool>(test_runtime().executor(), std::move(base_urls),
                                                             std::chrono::seconds(1), std::chrono::seconds(30),
                                                             !pins.empty(), pins, writer)) {}

models::AgentStatusSnapshot ControlPlaneRig::status() const {
  return wire::from_json<models::AgentStatusSnapshot>(read_file(dir / "status.json"));
}

// Asks the pool at call time, so the order reflects the requests made so far.
std::vector<std::string> ControlPlaneRig::failover_order() const {
  std::vector<std::string> urls;
  for (const auto& endpoint : run_async(pool->endpoints_in_failover_order())) urls.push_back(endpoint.base_url);
  return urls;
}

}  // namespace zarn::test_support
