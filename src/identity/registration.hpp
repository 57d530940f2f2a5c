#pragma once
// Node registration: the agent describes itself to the control plane (identity, configuration,
// build, capabilities, models, execution profile) and gets a fresh node session. The request
// carries no session headers; the enrollment key's signature and the optional enrollment
// token vouch for it instead.

#include <boost/asio/awaitable.hpp>

#include <string>

#include "src/config/cli.hpp"
#include "src/context/agent_session.hpp"
#include "src/control_plane/requests.hpp"
#include "src/identity/enrollment_identity.hpp"
#include "src/runtime/llama_cli_runtime.hpp"

namespace zarn::identity {

// POSTs the registration to "/v1/nodes/register" and returns the new session (the node id in
// lower-case hyphenated form). Stores and logs nothing. Throws the enrollment token lookup's
// error before anything is sent, the errors of post_with_failover (AgentError for a refused
// registration), or "failed to decode JSON response from {url}".
boost::asio::awaitable<context::AgentSession> register_node(config::Cli cli, runtime::LlamaCliRuntime runtime,
                                                            control_plane::HttpClientHandle client,
                                                            control_plane::PoolHandle pool, std::string installation_id,
                                                            context::EnrollmentIdentity identity);

}  // namespace zarn::identity
