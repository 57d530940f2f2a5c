/*
 * Runs single rotations of the node secret against the fake control plane and checks the three
 * places where the outcome shows: the shared session, the session file and the log. A rotation
 * asks for a new secret using the current one, swaps it into the shared session only if that
 * session is still the one it started from, then saves it. Since rotate_session_once reports
 * failure through the log and not to its caller, the log text is what tells the outcomes apart.
 */
#include <gtest/gtest.h>

#include "src/context/shared_session.hpp"
#include "src/identity/secret_rotation.hpp"
#include "src/identity/session_file.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/node_rig.hpp"
#include "tests/support/run_async.hpp"

namespace zarn::identity {

using context::AgentSession;
using context::snapshot_session;
using context::update_session_if_unchanged;

namespace {

using test_support::run_async;
using test_support::ScriptedResponse;

const AgentSession kCurrent{.node_id = "7d1e0c4a-3b55-4c7e-9a51-0f6a2d8c9b10", .node_secret = "current-secret"};
// Holds the node id of kCurrent; the two have to change together or the fake will not match the
// request.
const std::string kRotatePath = "/v1/nodes/7d1e0c4a-3b55-4c7e-9a51-0f6a2d8c9b10/rotate-secret";
const ScriptedResponse kRotated{.body = R"({"node_secret":"rotated-secret"})"};

// The context is built from node, so node has to be declared first. No session file exists at the
// start, which lets a later load_session show whether a rotation saved anything.
struct SecretRotationTest : ::testing::Test {
  test_support::NodeRig node;
  context::AgentRuntimeContext context = node.context(kCurrent);
  test_support::LogCapture log;

  void rotate() { run_async(rotate_session_once(context, node.session_path)); }
  AgentSession shared() { return run_async(snapshot_session(context.session)); }
};

TEST_F(SecretRotationTest, ARotatedSecretIsSharedAndSaved) {
  node.fake.respond("POST", kRotatePath, kRotated);
  rotate();
  const AgentSession rotated{.node_id = kCurrent.node_id, .node_secret = "rotated-secret"};
  EXPECT_EQ(shared(), rotated);
  EXPECT_EQ(load_session(node.session_path), rotated);
  const auto request = node.fake.requests().at(0);
  EXPECT_EQ(request.body, "{}");
  // The request is authenticated with the old secret, the one still valid until the answer
  // arrives.
  EXPECT_EQ(request.header("x-node-secret"), kCurrent.node_secret);
  // Comparing the whole log, not a part of it, also shows that neither secret was written there.
  EXPECT_EQ(log.text(), "info rotated node secret path=" + node.session_path.string() + " node_id=" + kCurrent.node_id + "\n");
}

TEST_F(SecretRotationTest, AFailedRotationKeepsTheSession) {
  node.fake.respond("POST", kRotatePath, {.status = 500, .body = "down"});
  rotate();
  EXPECT_EQ(shared(), kCurrent);
  EXPECT_FALSE(load_session(node.session_path));
  // A 500 says nothing about the session itself, so it is logged as a plain failure and no
  // recovery is tried.
  EXPECT_TRUE(log.text().starts_with("warning node secret rotation failed error=\"request to ")) << log.text();
}

TEST_F(SecretRotationTest, AnUnusableSecretIsRefusedAndTheNextRotationTriesAgain) {
  // The answers are given out in order: the first rotation gets a secret containing a NUL
  // character, the second a usable one.
  node.fake.script("POST", kRotatePath, {{.body = R"({"node_secret":"new\u0000secret"})"}, kRotated});
  rotate();
  EXPECT_EQ(shared(), kCurrent);
  EXPECT_FALSE(load_session(node.session_path));
  EXPECT_TRUE(log.text().starts_with("warning node secret rotation failed error=\"failed to decode JSON response from "))
      << log.text();
  EXPECT_NE(log.text().find("node_secret holds a control character"), std::string::npos) << log.text();

  rotate();
  EXPECT_EQ(shared().node_secret, "rotated-secret");
  EXPECT_EQ(load_session(node.session_path)->node_secret, "rotated-secret");
}

TEST_F(SecretRotationTest, ARefusedSessionGoesToRecovery) {
  // Status 401 with this phrase is what counts as a rejected session. Recovery then tries the
  // challenge and, when that is refused, registration; refusing both makes the recovery fail too.
  node.fake.respond("POST", kRotatePath, {.status = 401, .body = "invalid node secret"});
  node.fake.respond("POST", "/v1/nodes/recover/challenge", {.status = 404, .body = "unknown key"});
  node.fake.respond("POST", "/v1/nodes/register", {.status = 403, .body = "closed"});
  rotate();
  EXPECT_EQ(node.fake.requests().at(1).path, "/v1/nodes/recover/challenge");
  EXPECT_TRUE(log.text().starts_with("warning node secret rotation recovery failed recovery_error=\"request to ")) << log.text();
  // The recovery message reads "rotation recovery failed", so this search would match only a
  // second, ordinary failure report.
  EXPECT_EQ(log.text().find("node secret rotation failed"), std::string::npos);
}

TEST_F(SecretRotationTest, ASessionReplacedDuringTheRequestWins) {
  const AgentSession recovered{.node_id = kCurrent.node_id, .node_secret = "recovered-secret"};
  // The handler runs while the rotation waits for its answer, so the session changes between the
  // rotation's snapshot and its swap. The swap expects kCurrent, finds the recovered session and
  // gives up, and the new secret is dropped without being saved.
  node.fake.handle("POST", kRotatePath, [&](const test_support::RecordedRequest&) {
    EXPECT_TRUE(run_async(update_session_if_unchanged(context.session, kCurrent, recovered)));
    return kRotated;
  });
  rotate();
  EXPECT_EQ(shared(), recovered);
  EXPECT_FALSE(load_session(node.session_path));
  EXPECT_EQ(log.text(), "info skipping rotated node secret because the active session changed old_node_id=" +
                            kCurrent.node_id + "\n");
}

TEST_F(SecretRotationTest, ASecretThatCannotBeSavedIsStillUsed) {
  // A plain file in the place of the directory makes creating the session directory fail.
  const auto blocked = node.transport.dir / "blocked";
  test_support::write_file(blocked, "");
  node.fake.respond("POST", kRotatePath, kRotated);
  run_async(rotate_session_once(context, blocked / "session.json"));
  // The new secret is taken into use even though saving failed; falling back to the old one would
  // mean using a secret that has been replaced.
  EXPECT_EQ(shared().node_secret, "rotated-secret");
  EXPECT_TRUE(log.text().starts_with("warning rotated node secret in memory but failed to persist updated session "
                                     "error=\"failed to create session directory "))
      << log.text();
}

TEST_F(SecretRotationTest, IntervalZeroSwitchesRotationOff) {
  context.cli.node_secret_rotate_interval_secs = 0;
  // Zero has to make the loop return; if it went on waiting, run_async would not come back and the
  // test would hang.
  run_async(secret_rotation_loop(context));
  EXPECT_EQ(node.fake.request_count(), 0u);
}

}  // namespace
}  // namespace zarn::identity
