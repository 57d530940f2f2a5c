#pragma once
// The last step that registration and enrollment-key recovery share: a POST without node
// credentials whose answer carries the new node session.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "core/models/registration.hpp"
#include "src/context/agent_session.hpp"
#include "src/control_plane/requests.hpp"

namespace zarn::identity {

// The answer's node id becomes the session's id in lower-case hyphenated form, whatever case
// the control plane wrote it in; the secret is taken as received.
template <class Request>
boost::asio::awaitable<context::AgentSession> request_new_session(control_plane::HttpClientHandle client,
                                                                  control_plane::PoolHandle pool, std::string path,
                                                                  const Request& request) {
  auto answer = co_await control_plane::post_json<models::NodeRegistrationResponse>(
      std::move(client), std::move(pool), std::move(path), request, std::nullopt);
  context::AgentSession session{.node_id = answer.node_id.to_string(), .node_secret = std::move(answer.node_secret)};
  co_return session;
}

}  // namespace zarn::identity
