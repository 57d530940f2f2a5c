/*
 * Reports a failed start from a single registry snapshot, which supplies the test for having
 * something to say, the signed time and the body itself. The signature is made over the
 * installation id, node name, wallet address and that time, and the request then carries the same
 * values. A delivery failure is caught as a value and ends in a warning.
 */
#include "src/heartbeat/startup_diagnostics.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <exception>

#include "core/models/diagnostics.hpp"
#include "src/async/task.hpp"
#include "src/config/error_report.hpp"
#include "src/config/logging.hpp"
#include "src/identity/installation_id.hpp"

namespace zarn::heartbeat {

std::string startup_diagnostics_signature_message(std::string_view installation_id, std::string_view node_name,
                                                  std::string_view wallet_address, UtcTime generated_at) {
  std::string time = generated_at.to_string();
  // Relies on the text ending in "Z": "10:00:00Z" becomes "10:00:00+00:00". Any other spelling of
  // the offset changes the signed bytes.
  time.pop_back();  // the "Z"
  time += "+00:00";
  return fmt::format("zarn-startup-diagnostics:v1:{}:{}:{}:{}", installation_id, node_name, wallet_address, time);
}

boost::asio::awaitable<void> try_submit_startup_diagnostics(
    std::string installation_id, control_plane::HttpClientHandle client, control_plane::PoolHandle pool,
    const config::Cli& cli, const context::EnrollmentIdentity& enrollment_identity,
    std::shared_ptr<status::AgentDiagnosticsRegistry> registry) {
  models::NodeDiagnosticSnapshot snapshot = registry->snapshot();
  if (snapshot.active_issues.empty() && snapshot.recent_events.empty()) co_return;

  // The address falls back to one derived from the installation id, so it must be worked out
  // before that id is moved into the request.
  std::string wallet_address = identity::effective_wallet_address(cli, installation_id);
  // Signs the snapshot's own time, not the current one, so the message can be rebuilt from the
  // request body. It must run before the snapshot, id and address are moved away below.
  const std::string signature = enrollment_identity.sign(
      startup_diagnostics_signature_message(installation_id, cli.node_name, wallet_address, snapshot.generated_at));
  const models::NodeStartupDiagnosticsRequest request{
      .installation_id = std::move(installation_id),
      .node_name = cli.node_name,
      .wallet_address = std::move(wallet_address),
      .enrollment_pubkey = enrollment_identity.public_key(),
      .enrollment_signature = signature,
      .diagnostics = std::move(snapshot),
  };
  std::string path = "/v1/nodes/startup-diagnostics";
  const std::exception_ptr failure = co_await async::failure_of(control_plane::post_json<models::StartupNodeDiagnosticReport>(
      std::move(client), std::move(pool), std::move(path), request, std::nullopt));
  if (!failure) co_return;
  // Lets a cancelled task end here, so that its cancellation is not logged as a failed delivery.
  co_await async::throw_if_cancelled();
  spdlog::warn(config::log_line("failed to publish startup diagnostics", {{"error", config::format_error_detail(failure)}}));
}

}  // namespace zarn::heartbeat
