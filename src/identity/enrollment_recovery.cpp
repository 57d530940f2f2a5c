/*
 * Trades possession of the enrollment key for a new session in two dependent requests: the first
 * fetches a challenge for the public key, the second returns it signed. Nothing is kept between
 * calls, so a repeated call starts with a new challenge.
 */
#include "src/identity/enrollment_recovery.hpp"

#include "core/models/registration.hpp"
#include "src/identity/session_request.hpp"

namespace zarn::identity {

using context::AgentSession;
using context::EnrollmentIdentity;

boost::asio::awaitable<AgentSession> recover_node_with_enrollment(control_plane::HttpClientHandle client,
                                                                  control_plane::PoolHandle pool,
                                                                  EnrollmentIdentity identity) {
  const models::NodeRecoveryChallengeRequest challenge_request{.enrollment_pubkey = identity.public_key()};
  std::string challenge_path = "/v1/nodes/recover/challenge";
  // The client and pool are passed without a move because the second request still needs them;
  // that one is their last use and takes them over.
  const auto challenge = co_await control_plane::post_json<models::NodeRecoveryChallengeResponse>(
      client, pool, std::move(challenge_path), challenge_request, std::nullopt);

  // The id names the challenge being answered, while the signature covers the challenge text
  // alone. Both must come from the same response.
  const models::NodeRecoverRequest recover_request{
      .challenge_id = challenge.challenge_id,
      .enrollment_pubkey = identity.public_key(),
      .signature = identity.sign(challenge.challenge),
  };
  std::string recover_path = "/v1/nodes/recover";
  AgentSession session =
      co_await request_new_session(std::move(client), std::move(pool), std::move(recover_path), recover_request);
  co_return session;
}

}  // namespace zarn::identity
