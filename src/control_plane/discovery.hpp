#pragma once
// Replica discovery: the control plane's advertised replicas are appended to the endpoint
// pool (never removed), once at start-up and then every discovery interval.

#include <boost/asio/awaitable.hpp>

#include "src/config/cli.hpp"
#include "src/control_plane/requests.hpp"

namespace zarn::control_plane {

// One unsigned GET /v1/control-plane/replicas merged into the pool; throws the request's or
// the decoding error, appending nothing then.
boost::asio::awaitable<void> refresh_control_plane_replicas(HttpClientHandle client, PoolHandle pool);

// Refreshes every max(control_plane_discovery_interval_secs, 1) seconds, the first time one
// full period after it starts; logs failures and goes on. Ends only when aborted.
boost::asio::awaitable<void> control_plane_discovery_loop(config::Cli cli, HttpClientHandle client, PoolHandle pool);

}  // namespace zarn::control_plane
