/*
 * Builds a node registration and exchanges it for a new session. The request is filled in two
 * stages: describe_node puts the blocking part together on the blocking pool, then register_node
 * adds the fields that the runtime supplies through awaits. The finished request goes to
 * request_new_session, so an error in either stage ends the registration before anything is sent.
 */
#include "src/identity/registration.hpp"

#include "core/models/registration.hpp"
#include "core/text/text.hpp"
#include "src/async/offload.hpp"
#include "src/config/audit_disk_space.hpp"
#include "src/identity/configured_text.hpp"
#include "src/identity/enrollment_token.hpp"
#include "src/identity/installation_id.hpp"
#include "src/identity/session_request.hpp"
#include "src/status/software_info.hpp"

namespace zarn::identity {

using context::AgentSession;
using context::EnrollmentIdentity;

namespace {

// Everything the request says about the node that needs no await. Blocking: the capability
// descriptor runs the audit tools and the token lookup may read the agent environment file.
models::NodeRegistrationRequest describe_node(const config::Cli& cli, const runtime::LlamaCliRuntime& runtime,
                                              const std::string& installation_id, const EnrollmentIdentity& identity,
                                              std::optional<std::uint64_t> audit_disk_free) {
  const std::uint16_t concurrency_cap = runtime.effective_max_concurrent_jobs(cli);
  models::NodeCapabilities capabilities =
      cli.capabilities(runtime.model_execution_capabilities(), runtime.openclaw_capabilities(), audit_disk_free);
  std::string wallet_address = effective_wallet_address(cli, installation_id);
  std::optional<std::string> enrollment_token = resolve_agent_enrollment_token();
  // The message is built from the same three values that go into the request below, so the wallet
  // address has to be settled first and may be moved into the request only after signing.
  std::string signature = identity.sign(registration_signature_message(installation_id, cli.node_name, wallet_address));
  // The execution profile, model cache states, model inventory and openclaw inventory are not set
  // here, because they need awaits; register_node adds them afterwards.
  return {
      .installation_id = installation_id,
      .node_name = cli.node_name,
      .wallet_address = std::move(wallet_address),
      .node_fleet_id = configured_identity_text(cli.node_fleet_id),
      .managed_models = cli.managed_models_enabled(),
      .ephemeral_registration = cli.ephemeral_registration,
      .enrollment_token = std::move(enrollment_token),
      .enrollment_pubkey = identity.public_key(),
      .enrollment_signature = std::move(signature),
      .build_fingerprint = configured_identity_text(cli.build_fingerprint),
      .build_channel = configured_identity_text(cli.build_channel),
      .stake_proof = configured_identity_text(cli.stake_proof),
      .requested_max_concurrency = concurrency_cap,
      .capabilities = std::move(capabilities),
      .performance_score = cli.performance_score,
      .software = status::agent_software_info(),
  };
}

}  // namespace

// The parameters are taken by value so that the coroutine frame owns them across every suspension,
// whatever the caller does with its own objects.
boost::asio::awaitable<AgentSession> register_node(config::Cli cli, runtime::LlamaCliRuntime runtime,
                                                   control_plane::HttpClientHandle client,
                                                   control_plane::PoolHandle pool, std::string installation_id,
                                                   EnrollmentIdentity identity) {
  // Awaited up front because describe_node runs as a plain function on the blocking pool and
  // cannot await; the result is handed to it as an argument.
  const std::optional<std::uint64_t> audit_disk_free = co_await config::kept_audit_disk_free_bytes(cli);
  // Its own copies: a stop leaves it running on the blocking pool.
  auto describe = [cli, runtime, installation_id, identity, audit_disk_free] {
    return describe_node(cli, runtime, installation_id, identity, audit_disk_free);
  };
  models::NodeRegistrationRequest request = co_await async::offload_abandonable(std::move(describe));
  request.execution_profile = co_await runtime.execution_profile();
  request.model_cache_states = co_await runtime.model_cache_states();
  request.model_inventory = co_await runtime.managed_inventory_reports();
  request.openclaw_runtime_inventory = co_await runtime.openclaw_inventory();

  std::string path = "/v1/nodes/register";
  // The request is passed by reference, which holds because this frame stays alive until the
  // awaited call has finished.
  AgentSession session = co_await request_new_session(std::move(client), std::move(pool), std::move(path), request);
  co_return session;
}

}  // namespace zarn::identity
