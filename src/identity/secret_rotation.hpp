#pragma once
// Node-secret rotation: at a fixed interval the agent asks the control plane for a new node
// secret and swaps it into the shared session and the session file, unless a recovery replaced
// the session meanwhile. A refused session is handed to session recovery.

#include <boost/asio/awaitable.hpp>

#include <filesystem>

#include "src/context/agent_context.hpp"
#include "src/context/agent_session.hpp"
#include "src/control_plane/requests.hpp"

namespace zarn::identity {

// POST "/v1/nodes/{node id}/rotate-secret" with the body "{}", signed with `session`; the same
// node id with the answer's secret. Throws AgentError for a refused request, or "failed to
// decode JSON response from {url}" (also for a secret check_node_secret refuses).
boost::asio::awaitable<context::AgentSession> rotate_node_secret(control_plane::HttpClientHandle client,
                                                                 control_plane::PoolHandle pool,
                                                                 context::AgentSession session);

// One rotation of the shared session, saved to the session file at `path`: a rotated secret
// replaces the session only while it is still the one it was rotated from; a refused session
// goes to session recovery. Failures are logged, never thrown.
boost::asio::awaitable<void> rotate_session_once(const context::AgentRuntimeContext& context,
                                                 const std::filesystem::path& path);

// One rotation every `node_secret_rotate_interval_secs` seconds, the first one period after
// the start; 0 ends the task at once. Failures are logged and the next tick tries again; it
// ends otherwise only when its task is aborted.
boost::asio::awaitable<void> secret_rotation_loop(context::AgentRuntimeContext context);

}  // namespace zarn::identity
