/*
 * Drives resolve_session against a scripted control plane and checks which requests go out, which
 * session comes back and what the session file then holds. A stored session is tried first with a
 * heartbeat probe; when that fails or no file exists, the node asks for a recovery challenge and
 * recovers, and it registers when recovery gives no usable session. The node rig carries the
 * shared state, so answers and files must be in place before resolve() runs, while requests, file
 * and log are read after it.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/heartbeat/heartbeat_payload.hpp"
#include "src/identity/session_file.hpp"
#include "src/identity/session_resolution.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/node_rig.hpp"
#include "tests/support/run_async.hpp"

namespace zarn::identity {

using context::AgentSession;

namespace {

using test_support::run_async;
using test_support::ScriptedResponse;

const AgentSession kStored{.node_id = "7d1e0c4a-3b55-4c7e-9a51-0f6a2d8c9b10", .node_secret = "stored-secret"};
// Same node id as kStored with another secret: a comparison with either one shows whether the
// secret was replaced.
const AgentSession kRecovered{.node_id = "7d1e0c4a-3b55-4c7e-9a51-0f6a2d8c9b10", .node_secret = "recovered-secret"};
const AgentSession kRegistered{.node_id = "0a0b0c0d-1e1f-4a2b-8c3d-4e5f60718293", .node_secret = "registered-secret"};
// Holds kStored's node id written out, so the two must change together or the scripted probe
// answers no longer match the request.
const std::string kProbePath = "/v1/nodes/7d1e0c4a-3b55-4c7e-9a51-0f6a2d8c9b10/heartbeat";
const ScriptedResponse kChallenge{.body = R"({"node_id":"7d1e0c4a-3b55-4c7e-9a51-0f6a2d8c9b10",)"
                                          R"("challenge_id":"9b2f4c1e-5d6a-4e7b-8c9d-0e1f2a3b4c5d",)"
                                          R"("challenge":"c","expires_at":"2030-01-01T00:00:00Z"})"};


struct SessionResolutionTest : ::testing::Test {
  test_support::NodeRig node;
  test_support::LogCapture log;

  // Runs the whole resolution to its end on the calling thread. The probe body is handed over as a
  // callback, so it is built from the rig's state when resolution asks for it. A failure leaves as
  // an exception, which tests turn into text with error_text.
  AgentSession resolve() {
    StartupProbeBody probe_body = [this] { return heartbeat::startup_probe_heartbeat(node.cli, node.runtime); };
    return run_async(resolve_session(node.cli, node.runtime, node.transport.client, node.transport.pool, node.identity,
                                     node.installation_id, probe_body));
  }
  std::vector<std::string> paths_sent() {
    std::vector<std::string> paths;
    for (const auto& request : node.fake.requests()) paths.push_back(request.path);
    return paths;
  }
  // Scripts both steps of a successful recovery. Tests that want recovery to fail at one step
  // script the two paths themselves.
  void recovery_succeeds() {
    node.fake.respond("POST", "/v1/nodes/recover/challenge", kChallenge);
    node.fake.respond("POST", "/v1/nodes/recover", {.body = test_support::NodeRig::session_answer(kRecovered)});
  }
};

TEST_F(SessionResolutionTest, WithoutASessionFileTheNodeRecoversOnceAndSavesTheSession) {
  recovery_succeeds();
  EXPECT_EQ(resolve(), kRecovered);
  EXPECT_EQ(paths_sent(), (std::vector<std::string>{"/v1/nodes/recover/challenge", "/v1/nodes/recover"}));
  EXPECT_EQ(load_session(node.session_path), kRecovered);
  // Recovery without a stored session is an ordinary start, so nothing is logged.
  EXPECT_EQ(log.text(), "");
}

// A damaged file is an error and is not treated like a missing one: otherwise the node would
// recover or register and overwrite it.
TEST_F(SessionResolutionTest, AnUnreadableSessionFileEndsResolutionBeforeAnyRequest) {
  test_support::write_file(node.session_path, "{not json");
  EXPECT_TRUE(test_support::error_text([&] { resolve(); }).starts_with("failed to parse session file "));
  EXPECT_EQ(node.fake.request_count(), 0u);
}

TEST_F(SessionResolutionTest, AnAcceptedProbeResumesTheStoredSession) {
  save_session(node.session_path, kStored);
  const std::string before = test_support::read_file(node.session_path);
  const Uuid queued = Uuid::random_v4();
  // Queued before the probe so that the probe's body has an update to carry; line by line the body
  // is checked for this id further down.
  node.runtime.managed_state()->try_lock().value()->updates.push_back({.action_id = queued, .state = models::NodeModelActionState::Running});
  // The body is not JSON, so this passes only while an accepted probe is judged without parsing
  // its answer.
  node.fake.respond("POST", kProbePath, {.body = "ignored"});

  EXPECT_EQ(resolve(), kStored);
  EXPECT_EQ(paths_sent(), std::vector<std::string>{kProbePath});
  // Resuming leaves the file's bytes as they were; comparing text also catches a rewrite with the
  // same values.
  EXPECT_EQ(test_support::read_file(node.session_path), before);
  EXPECT_EQ(log.text(), "info resumed existing node session path=" + node.session_path.string() + "\n");

  const auto probe = node.fake.requests().at(0);
  EXPECT_EQ(probe.header("x-node-secret"), kStored.node_secret);
  const auto body = nlohmann::json::parse(probe.body);
  EXPECT_EQ(body["active_jobs"], 0);
  EXPECT_EQ(body["available"], true);
  // The startup probe is a reduced heartbeat: these keys must be missing altogether, not present
  // as null.
  for (const char* absent : {"status", "host_telemetry", "diagnostics"}) EXPECT_FALSE(body.contains(absent)) << absent;
  EXPECT_EQ(body["model_action_updates"][0]["action_id"], queued.to_string());
  EXPECT_EQ(body["requested_max_concurrency"], body["capabilities"]["max_concurrent_jobs"]);
}

TEST_F(SessionResolutionTest, ARefusedSessionIsReplacedByARecoveredOne) {
  save_session(node.session_path, kStored);
  node.fake.respond("POST", kProbePath, {.status = 401, .body = "invalid node secret"});
  recovery_succeeds();
  EXPECT_EQ(resolve(), kRecovered);
  EXPECT_EQ(load_session(node.session_path), kRecovered);
  // Only the start of the line is fixed here, because the error text goes on with the request's
  // address and answer.
  EXPECT_TRUE(log.text().starts_with("warning stored session is no longer valid; attempting enrollment-key recovery "
                                     "error=\"request to "))
      << log.text();
  EXPECT_NE(log.text().find(" path=" + node.session_path.string() + "\n"), std::string::npos);
}

// A server error says nothing about the secret, yet a 500 leads down the same road as a 401. The
// challenge path appears twice in the expected list: recovery is tried again before the node
// registers.
TEST_F(SessionResolutionTest, AProbeFailingEverywhereIsTreatedAsARefusal) {
  save_session(node.session_path, kStored);
  node.fake.respond("POST", kProbePath, {.status = 500, .body = "down"});
  node.fake.respond("POST", "/v1/nodes/recover/challenge", {.status = 404, .body = "unknown key"});
  node.fake.respond("POST", "/v1/nodes/register", {.body = test_support::NodeRig::session_answer(kRegistered)});
  EXPECT_EQ(resolve(), kRegistered);
  EXPECT_EQ(paths_sent(), (std::vector<std::string>{kProbePath, "/v1/nodes/recover/challenge",
                                                    "/v1/nodes/recover/challenge", "/v1/nodes/register"}));
  EXPECT_EQ(load_session(node.session_path), kRegistered);
}

TEST_F(SessionResolutionTest, AnIssuedSessionThatCannotBeSavedIsNotUsed) {
  const auto blocked = node.transport.dir / "blocked";
  // A regular file stands where the session's directory should be, so creating that directory
  // fails whatever the user's permissions are.
  test_support::write_file(blocked, "");
  node.cli.session_file = (blocked / "session.json").string();
  recovery_succeeds();
  EXPECT_TRUE(test_support::error_text([&] { resolve(); }).starts_with("failed to create session directory "));
}

TEST_F(SessionResolutionTest, AnUnusableSecretIsNeverSavedAndRegistrationFollows) {
  node.fake.respond("POST", "/v1/nodes/recover/challenge", kChallenge);
  // The doubled backslashes hand session_answer a backslash followed by a letter, not real
  // line-break characters.
  node.fake.respond("POST", "/v1/nodes/recover", {.body = test_support::NodeRig::session_answer({kRecovered.node_id, "bad\\r\\nsecret"})});
  // 1024 bytes is the longest secret accepted; the second half of the test uses 1025 to show the
  // first one refused.
  const AgentSession longest{.node_id = kRegistered.node_id, .node_secret = std::string(1024, 's')};
  node.fake.respond("POST", "/v1/nodes/register", {.body = test_support::NodeRig::session_answer(longest)});
  EXPECT_EQ(resolve(), longest);
  EXPECT_EQ(load_session(node.session_path), longest);

  node.fake.respond("POST", "/v1/nodes/register", {.body = test_support::NodeRig::session_answer({kRegistered.node_id, std::string(1025, 's')})});
  // Without this the session saved above would be found and probed, and resolution would not start
  // from recovery again.
  std::filesystem::remove(node.session_path);
  EXPECT_TRUE(test_support::error_text([&] { resolve(); }).ends_with(": node_secret is longer than 1024 bytes"));
  EXPECT_FALSE(load_session(node.session_path));
}

TEST_F(SessionResolutionTest, ARegistrationErrorEndsResolution) {
  node.fake.respond("POST", "/v1/nodes/recover/challenge", {.status = 404, .body = "unknown key"});
  node.fake.respond("POST", "/v1/nodes/register", {.status = 403, .body = "closed"});
  EXPECT_EQ(test_support::error_text([&] { resolve(); }),
            "request to " + node.fake.base_url() + "/v1/nodes/register failed with 403 Forbidden: closed");
  // Neither refusal may leave a file behind, since the next start would take it for a stored
  // session.
  EXPECT_FALSE(load_session(node.session_path));
}

}  // namespace
}  // namespace zarn::identity
