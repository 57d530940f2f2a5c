#pragma once
// Enrollment-key recovery: a fresh node session for this machine, obtained by proving
// possession of the enrollment key, without the node secret and without registering again.
//
//   node                                      control plane
//   POST /v1/nodes/recover/challenge {enrollment_pubkey}  ->  {challenge_id, challenge, ...}
//   POST /v1/nodes/recover {challenge_id, enrollment_pubkey, signature of challenge}
//                                                          ->  {node_id, node_secret, ...}

#include <boost/asio/awaitable.hpp>

#include "src/context/agent_session.hpp"
#include "src/control_plane/requests.hpp"
#include "src/identity/enrollment_identity.hpp"

namespace zarn::identity {

// Both requests go without node credentials; the challenge is signed exactly as received.
// Neither its expiry nor its node id is checked: the control plane judges the answer. Writes
// and logs nothing; any failure ends it at once (errors of post_with_failover, or "failed to
// decode JSON response from {url}").
boost::asio::awaitable<context::AgentSession> recover_node_with_enrollment(control_plane::HttpClientHandle client,
                                                                           control_plane::PoolHandle pool,
                                                                           context::EnrollmentIdentity identity);

}  // namespace zarn::identity
