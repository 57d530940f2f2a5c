/*
 * Runs the recovery of a node against a fake control plane: the node asks for a challenge, signs
 * it with its enrollment key and trades the signature for a new node id and secret. Each test
 * scripts the answers first, then runs the recovery to its end and looks at the requests the fake
 * has recorded.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/control_plane/agent_error.hpp"
#include "src/identity/enrollment_recovery.hpp"
#include "tests/support/ed25519_verify.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/node_rig.hpp"
#include "tests/support/run_async.hpp"

namespace zarn::identity {

using context::AgentSession;

namespace {

const std::string kChallengeId = "9b2f4c1e-5d6a-4e7b-8c9d-0e1f2a3b4c5d";

// The fields are pasted in directly after the challenge id, so they must begin with a comma.
std::string challenge_answer(std::string_view fields) {
  return R"({"node_id":"11111111-2222-4333-8444-555555555555","challenge_id":")" + kChallengeId + "\"" +
         std::string(fields) + "}";
}

struct EnrollmentRecoveryTest : ::testing::Test {
  test_support::NodeRig node;

  AgentSession recover() {
    return test_support::run_async(
        recover_node_with_enrollment(node.transport.client, node.transport.pool, node.identity));
  }
};

TEST_F(EnrollmentRecoveryTest, SignsTheChallengeExactlyAsReceived) {
  // Blanks, escapes and non-ASCII letters are signed as the decoded text; an expiry in the past
  // and a node id unknown to the node do not matter.
  node.fake.respond("POST", "/v1/nodes/recover/challenge",
                    {.body = challenge_answer(R"(,"challenge":"  caf\u00e9 \"n\u00f6nce\"\n ","expires_at":"2001-01-01T00:00:00Z")")});
  // The id is sent with capital letters and expected back in lower case. It also differs from the
  // id in the challenge answer, which shows that the session is built from this second answer.
  node.fake.respond("POST", "/v1/nodes/recover",
                    {.body = R"({"node_id":"2C9F1D2E-7A4B-4C3D-9E8F-0A1B2C3D4E5F","node_secret":"node-secret-2"})"});

  EXPECT_EQ(recover(), (AgentSession{.node_id = "2c9f1d2e-7a4b-4c3d-9e8f-0a1b2c3d4e5f", .node_secret = "node-secret-2"}));

  const auto requests = node.fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/v1/nodes/recover/challenge");
  // The whole body is compared, so sending anything besides the public key would fail.
  EXPECT_EQ(nlohmann::json::parse(requests[0].body), (nlohmann::json{{"enrollment_pubkey", node.identity.public_key()}}));
  EXPECT_EQ(requests[1].path, "/v1/nodes/recover");
  // From here on this name hides the fixture's recover().
  const auto recover = nlohmann::json::parse(requests[1].body);
  EXPECT_EQ(recover["challenge_id"], kChallengeId);
  EXPECT_EQ(recover["enrollment_pubkey"], node.identity.public_key());
  EXPECT_TRUE(test_support::ed25519_verifies(node.identity.public_key(), "  caf\xc3\xa9 \"n\xc3\xb6nce\"\n ",
                                             recover["signature"].get<std::string>()));
  // Neither request may carry session headers; the signature in the second body is the proof of
  // identity.
  for (const auto& request : requests) {
    for (const char* header : {"x-node-secret", "x-node-timestamp", "x-node-signature"}) {
      EXPECT_FALSE(request.header(header)) << request.path << " " << header;
    }
  }
}

TEST_F(EnrollmentRecoveryTest, AnUnusableChallengeEndsTheRecoveryBeforeTheRecoverRequest) {
  const std::string url = node.fake.base_url() + "/v1/nodes/recover/challenge";
  const std::string decode_error = "failed to decode JSON response from " + url + ": ";
  // The expiry has to be present even though its value is not acted on. Column 66 is the opening
  // quote of "c-1": the text up to the colon after "challenge_id" takes 65 characters.
  const struct {
    const char* name;
    test_support::ScriptedResponse answer;
    std::string error;
  } cases[] = {
      {"no expiry", {.body = challenge_answer(R"(,"challenge":"c")")}, decode_error + "missing field `expires_at` at line 1 column 1"},
      {"challenge id not a UUID",
       {.body = R"({"node_id":"11111111-2222-4333-8444-555555555555","challenge_id":"c-1","challenge":"c","expires_at":"2001-01-01T00:00:00Z"})"},
       decode_error + "invalid value: string \"c-1\", expected a UUID at line 1 column 66"},
      {"refused", {.status = 404, .body = "node not found"}, "request to " + url + " failed with 404 Not Found: node not found"},
  };
  for (const auto& c : cases) {
    node.fake.respond("POST", "/v1/nodes/recover/challenge", c.answer);
    // The fake keeps counting across the cases, so each is measured from its own start. One more
    // request means that the challenge was neither retried nor followed by the recover request.
    const std::size_t before = node.fake.request_count();
    EXPECT_EQ(test_support::error_text([&] { recover(); }), c.error) << c.name;
    EXPECT_EQ(node.fake.request_count(), before + 1) << c.name;
  }
}

}  // namespace
}  // namespace zarn::identity
