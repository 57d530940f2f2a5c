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
// the control plane wrote it in; the secret is taken as received, once check_node_secret
// passes it (else the answer fails to decode).
template <class Request>
boost::asio::awaitable<context::AgentSession> request_new_session(control_plane::HttpClientHandle client,
                                                                  control_plane::PoolHandle pool, std::string path,
                                                                  const Request& request) {
  std::string body = wire::to_json(request);
  const auto response = co_await control_plane::post_with_failover(std::move(client), std::move(pool), std::move(path),
                                                                   std::move(body), std::nullopt);
  auto answer = control_plane::decode_json_response<models::NodeRegistrationResponse>(
      response, [](const models::NodeRegistrationResponse& a) { context::check_node_secret(a.node_secret); });
  context::AgentSession session{.node_id = answer.node_id.to_string(), .node_secret = std::move(answer.node_secret)};
  co_return session;
}

}  // namespace zarn::identity
