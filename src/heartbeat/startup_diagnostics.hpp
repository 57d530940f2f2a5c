#pragma once
// The startup-diagnostics report: when the agent cannot finish starting after its enrollment
// key exists, the registry's snapshot goes once to the control plane, without session
// headers, signed with the enrollment key, so the operator sees there why the node did not
// come up.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "core/types/utc_time.hpp"
#include "src/config/cli.hpp"
#include "src/context/enrollment_identity.hpp"
#include "src/control_plane/requests.hpp"
#include "src/status/diagnostics_registry.hpp"

namespace zarn::heartbeat {

// "zarn-startup-diagnostics:v1:{installation id}:{node name}:{wallet address}:{time}", the time
// in RFC 3339 with the fraction rule of UtcTime and the offset written "+00:00"; nothing escaped.
std::string startup_diagnostics_signature_message(std::string_view installation_id, std::string_view node_name,
                                                  std::string_view wallet_address, UtcTime generated_at);

// Sends the report when the snapshot holds an active issue or a recent event; otherwise sends
// nothing. Never fails: a report that cannot be delivered is logged as a warning and dropped.
boost::asio::awaitable<void> try_submit_startup_diagnostics(
    std::string installation_id, control_plane::HttpClientHandle client, control_plane::PoolHandle pool,
    const config::Cli& cli, const context::EnrollmentIdentity& enrollment_identity,
    std::shared_ptr<status::AgentDiagnosticsRegistry> registry);

}  // namespace zarn::heartbeat
