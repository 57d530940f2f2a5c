/*
 * Covers what happens once the control plane refuses the node's session. recover_session first
 * answers a challenge with the enrollment key and, if that fails, registers the node anew; the
 * result goes into the shared session, the session file and the status. Callers share one lock and
 * each names the session that was refused, so only a caller whose session is still the current one
 * starts any requests. The fake's recorded paths show which way was taken, and a false result
 * means that this call did not replace the session.
 */
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <array>
#include <optional>
#include <system_error>

#include "src/async/task.hpp"
#include "src/control_plane/agent_error.hpp"
#include "src/identity/identity.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/node_rig.hpp"
#include "tests/support/run_async.hpp"

namespace zarn::identity {

using context::AgentSession;
using context::snapshot_session;
using context::update_session_if_unchanged;

namespace {

namespace asio = boost::asio;
using test_support::run_async;
using test_support::ScriptedResponse;

// The three sessions have different node ids and secrets, so a test can tell from the shared
// session, the file or the status which way the session came about.
const AgentSession kRejected{.node_id = "7d1e0c4a-3b55-4c7e-9a51-0f6a2d8c9b10", .node_secret = "old-node-secret"};
const AgentSession kRecoveredByChallenge{.node_id = "2c9f1d2e-7a4b-4c3d-9e8f-0a1b2c3d4e5f", .node_secret = "recovered-node-secret"};
const AgentSession kRegisteredAfresh{.node_id = "0a0b0c0d-1e1f-4a2b-8c3d-4e5f60718293", .node_secret = "registered-node-secret"};


const ScriptedResponse kRecoveryChallenge{.body = R"({"node_id":"7d1e0c4a-3b55-4c7e-9a51-0f6a2d8c9b10",)"
                                          R"("challenge_id":"9b2f4c1e-5d6a-4e7b-8c9d-0e1f2a3b4c5d",)"
                                          R"("challenge":"sign me","expires_at":"2030-01-01T00:00:00Z"})"};

// The rule behind the table: the error must be an AgentError, directly or beneath added context. A
// 401 counts with either phrase, a 404 only with "node not found", and the phrase may stand
// anywhere in the body but must match in case. Status or text alone is not enough, since a wrong
// yes would replace a session that still works.
TEST(SessionRejection, OnlyTheControlPlanesRefusalsOfTheSession) {
  using control_plane::AgentError;
  // The predicate takes a std::exception, while the table stores exception pointers, so each one
  // is thrown again to get at the object with its real type.
  const auto rejection = [](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return is_node_session_rejection_error(e);
    }
  };
  const auto answer = [](std::uint16_t status, std::string body) {
    return std::make_exception_ptr(AgentError("https://cp.example/v1/nodes/x/jobs/claim", status, std::move(body)));
  };
  // The "beneath context" row needs the predicate to look through the causes, as callers wrap the
  // error before testing it. The last row carries the right phrase but never came from an answer,
  // so it is not a refusal.
  const struct {
    const char* name;
    std::exception_ptr error;
    bool rejected;
  } cases[] = {
      {"401 phrase inside a JSON message", answer(401, R"({"error":"request has invalid node secret"})"), true},
      {"401 node not found", answer(401, "node not found"), true},
      {"404 node not found", answer(404, R"({"error":"node not found"})"), true},
      {"beneath context", std::make_exception_ptr(Error::wrap(answer(401, "invalid node secret"), "heartbeat failed")), true},
      {"capital letters", answer(401, "Invalid Node Secret"), false},
      {"403", answer(403, "node not found"), false},
      {"404 with the secret phrase", answer(404, "invalid node secret"), false},
      {"500", answer(500, "node not found"), false},
      {"transport failure",
       std::make_exception_ptr(Error::wrap(std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::connection_refused))),
                                           "request to https://cp.example/v1/nodes/x/heartbeat failed")),
       false},
      {"plain error naming the phrase", std::make_exception_ptr(Error("invalid node secret")), false},
  };
  for (const auto& c : cases) EXPECT_EQ(rejection(c.error), c.rejected) << c.name;
}

// The shared session starts as kRejected, which is also what recover() passes by default, so a
// plain recover() stands for a caller whose current session was just refused.
struct SessionRecoveryTest : ::testing::Test {
  test_support::NodeRig node;
  context::AgentRuntimeContext context = node.context(kRejected);

  bool recover(AgentSession rejected = kRejected) { return run_async(recover_session(context, std::move(rejected))); }
  AgentSession shared() { return run_async(snapshot_session(context.session)); }
  std::vector<std::string> paths_sent() {
    std::vector<std::string> paths;
    for (const auto& request : node.fake.requests()) paths.push_back(request.path);
    return paths;
  }
  std::optional<std::string> status_node_id() { return node.transport.status().node_id; }
};

// Runs three recoveries of the same session at the same time. The copies of the context share one
// session and one recovery lock through their pointers, which is what makes the callers compete. A
// slot stays empty if its task ends without a result, so an exception counts as neither true nor
// false.
asio::awaitable<std::array<std::optional<bool>, 3>> recover_three_at_once(context::AgentRuntimeContext context) {
  auto results = std::make_shared<std::array<std::optional<bool>, 3>>();
  // Everything the task uses is passed as a parameter, because parameters are copied into the
  // coroutine's frame, whereas captures would stay behind in the lambda object.
  auto one = [](context::AgentRuntimeContext context, std::shared_ptr<std::array<std::optional<bool>, 3>> results,
                std::size_t index) -> asio::awaitable<void> {
    (*results)[index] = co_await recover_session(std::move(context), kRejected);
  };
  const auto executor = co_await asio::this_coro::executor;
  std::vector<async::TaskHandle> tasks;
  // All the tasks are started before the first join; joining inside this loop would run them one
  // after another and leave the lock untested.
  for (std::size_t i = 0; i < results->size(); ++i) tasks.push_back(async::spawn(executor, one(context, results, i), "recover"));
  for (const auto& task : tasks) co_await task.join();
  co_return *results;
}

TEST_F(SessionRecoveryTest, CallersRejectedTogetherCauseOneRecovery) {
  test_support::LogCapture log;
  // Slow enough that the other callers are waiting for the recovery lock meanwhile.
  ScriptedResponse slow_challenge = kRecoveryChallenge;
  slow_challenge.delay = std::chrono::milliseconds(100);
  node.fake.respond("POST", "/v1/nodes/recover/challenge", slow_challenge);
  node.fake.respond("POST", "/v1/nodes/recover", {.body = test_support::NodeRig::session_answer(kRecoveredByChallenge)});

  const auto results = run_async(recover_three_at_once(context));
  // One caller does the work. The other two get the lock later, find that the shared session is no
  // longer kRejected and return false without sending anything, so the fake sees one challenge and
  // one recover request.
  EXPECT_EQ(std::count(results.begin(), results.end(), std::optional(true)), 1);
  EXPECT_EQ(std::count(results.begin(), results.end(), std::optional(false)), 2);
  EXPECT_EQ(paths_sent(), (std::vector<std::string>{"/v1/nodes/recover/challenge", "/v1/nodes/recover"}));
  EXPECT_EQ(shared(), kRecoveredByChallenge);
  EXPECT_EQ(load_session(node.session_path), kRecoveredByChallenge);
  EXPECT_EQ(test_support::file_mode(node.session_path), 0600u);
  EXPECT_EQ(status_node_id(), kRecoveredByChallenge.node_id);
  EXPECT_NE(log.text().find("info recovered node session via enrollment-key recovery path=" + node.session_path.string() +
                            " old_node_id=" + kRejected.node_id + " new_node_id=" + kRecoveredByChallenge.node_id + "\n"),
            std::string::npos)
      << log.text();
}

// The agent's stop ends a recovery whose challenge the control plane holds and one waiting for
// the recovery lock behind it, and refuses every later one: nothing more goes out.
TEST_F(SessionRecoveryTest, TheStopEndsRecoveriesUnderWayOrWaitingAndRefusesLaterOnes) {
  ScriptedResponse held_challenge = kRecoveryChallenge;
  // Far longer than the stop should take, so the recovery is still waiting for this answer when
  // the lock is stopped.
  held_challenge.delay = std::chrono::seconds(30);
  node.fake.respond("POST", "/v1/nodes/recover/challenge", held_challenge);
  auto outcomes = std::make_shared<std::array<std::string, 2>>();
  auto one = [](context::AgentRuntimeContext context, std::shared_ptr<std::array<std::string, 2>> outcomes,
                std::size_t index) -> asio::awaitable<void> {
    // The exception is turned into text inside the task, so both outcomes can be compared once the
    // tasks have been joined.
    try {
      co_await recover_session(std::move(context), kRejected);
      (*outcomes)[index] = "recovered";
    } catch (const std::exception& e) {
      (*outcomes)[index] = e.what();
    }
  };
  std::vector<async::TaskHandle> tasks;
  for (std::size_t i = 0; i < outcomes->size(); ++i) {
    tasks.push_back(async::spawn(test_support::test_runtime().executor(), one(context, outcomes, i), "recover"));
  }
  // Once the challenge has arrived, one recovery is known to hold the lock with its request under
  // way. Stopping earlier could refuse both before they began and leave the interruption of a
  // running one untested.
  ASSERT_TRUE(node.fake.wait_for_requests(1));
  context.session_recovery_lock->stop();
  // The joins have to come before outcomes is read, since the tasks write to it.
  for (const auto& task : tasks) run_async(task.join());

  const std::string stopped = "the agent is stopping: the node session is not recovered";
  EXPECT_EQ(*outcomes, (std::array<std::string, 2>{stopped, stopped}));
  EXPECT_EQ(test_support::error_text([&] { recover(); }), stopped);
  // Three recoveries were asked for but one request went out: neither the waiting caller nor the
  // one after the stop sent anything.
  EXPECT_EQ(paths_sent(), std::vector<std::string>{"/v1/nodes/recover/challenge"});
  EXPECT_EQ(shared(), kRejected);
}

TEST_F(SessionRecoveryTest, ACallerHoldingAnOlderSecretSendsNothing) {
  // The node id matches the shared session and only the secret differs, so the comparison has to
  // cover both. The refusal concerned a secret already replaced, and recovering would throw away a
  // newer session that may well work.
  EXPECT_FALSE(recover({.node_id = kRejected.node_id, .node_secret = "even-older-secret"}));
  EXPECT_EQ(node.fake.request_count(), 0u);
  EXPECT_EQ(shared(), kRejected);
}

TEST_F(SessionRecoveryTest, FailedRecoveryFallsIntoRegistrationAndNoSecretIsShown) {
  test_support::ScopedEnv token("ZARN_NODE_ENROLLMENT_TOKEN", "enroll-token-secret");
  test_support::LogCapture log;
  // Failing at the challenge means that no recover request follows; registration is the next path
  // sent.
  node.fake.respond("POST", "/v1/nodes/recover/challenge", {.status = 404, .body = "no such enrollment key"});
  node.fake.respond("POST", "/v1/nodes/register", {.body = test_support::NodeRig::session_answer(kRegisteredAfresh)});

  EXPECT_TRUE(recover());
  EXPECT_EQ(paths_sent(), (std::vector<std::string>{"/v1/nodes/recover/challenge", "/v1/nodes/register"}));
  EXPECT_EQ(shared(), kRegisteredAfresh);
  EXPECT_EQ(load_session(node.session_path), kRegisteredAfresh);
  EXPECT_EQ(status_node_id(), kRegisteredAfresh.node_id);
  // The log carries the same message as after a recovery by challenge; the new node id is what
  // shows that registration supplied the session.
  EXPECT_NE(log.text().find("recovered node session via enrollment-key recovery"), std::string::npos);
  EXPECT_NE(log.text().find("new_node_id=" + kRegisteredAfresh.node_id), std::string::npos);

  const std::string private_key = node.private_key();
  // Looks for four secrets in both texts: the enrollment token, the old and the new node secret,
  // and the private key. An empty secret would be found at position 0 and fail the check, so an
  // empty key file cannot make it pass by accident.
  for (const auto& [where, text] : {std::pair{"log", log.text()}, std::pair{"status file", node.status_file()}}) {
    for (const std::string& secret : {std::string("enroll-token-secret"), kRejected.node_secret, kRegisteredAfresh.node_secret, private_key}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << where << " shows " << secret;
    }
  }
}

TEST_F(SessionRecoveryTest, WhenBothWaysFailNothingChangesAndTheRegistrationErrorIsReturned) {
  test_support::ScopedEnv token("ZARN_NODE_ENROLLMENT_TOKEN", "enroll-token-secret");
  test_support::LogCapture log;
  // Saved beforehand so that the check below can tell an untouched file from one that was never
  // written.
  save_session(node.session_path, kRejected);
  node.fake.respond("POST", "/v1/nodes/recover/challenge", {.status = 401, .body = "unknown key"});
  node.fake.respond("POST", "/v1/nodes/register", {.status = 403, .body = "enrollment token rejected"});

  const std::string error = test_support::error_text([&] { recover(); });
  // Of the two failures the caller gets the later one, the 403 from registration, and not the 401
  // from the challenge.
  EXPECT_EQ(error, "request to " + node.fake.base_url() + "/v1/nodes/register failed with 403 Forbidden: enrollment token rejected");
  EXPECT_EQ(shared(), kRejected);
  EXPECT_EQ(load_session(node.session_path), kRejected);
  // The status gets a node id only from a successful recovery, so it is still empty here.
  EXPECT_EQ(status_node_id(), std::nullopt);
  for (const auto& text : {error, log.text(), node.status_file()}) {
    EXPECT_EQ(text.find("enroll-token-secret"), std::string::npos) << text;
    EXPECT_EQ(text.find(kRejected.node_secret), std::string::npos) << text;
  }
}

TEST_F(SessionRecoveryTest, ASessionReplacedDuringTheRequestsWins) {
  const AgentSession rotated{.node_id = kRejected.node_id, .node_secret = "rotated-node-secret"};
  // The handler below changes only the shared session, so the file is given the rotated session in
  // advance. If recovery saved its own answer, the file would no longer match.
  save_session(node.session_path, rotated);
  node.fake.respond("POST", "/v1/nodes/recover/challenge", kRecoveryChallenge);
  // The rotation lands while the recover request is in flight.
  node.fake.handle("POST", "/v1/nodes/recover", [&](const test_support::RecordedRequest&) {
    // By now the recovery has already found kRejected to be current, so that first check cannot
    // notice the change. Only the conditional swap at the end can: it expects kRejected, finds the
    // rotated session and leaves it in place.
    EXPECT_TRUE(run_async(update_session_if_unchanged(context.session, kRejected, rotated)));
    return ScriptedResponse{.body = test_support::NodeRig::session_answer(kRecoveredByChallenge)};
  });

  // False although the control plane granted a session: the answer is dropped, and neither the
  // file nor the status takes it over.
  EXPECT_FALSE(recover());
  EXPECT_EQ(shared(), rotated);
  EXPECT_EQ(load_session(node.session_path), rotated);
  EXPECT_EQ(status_node_id(), std::nullopt);
}

TEST_F(SessionRecoveryTest, ASessionThatCannotBeSavedIsStillUsed) {
  test_support::LogCapture log;
  // A file where the session file's directory should be.
  const auto blocked = node.transport.dir / "blocked";
  test_support::write_file(blocked, "");
  // Only the context's setting is redirected, and that is where recover_session takes the path
  // from.
  context.cli.session_file = (blocked / "session.json").string();
  node.fake.respond("POST", "/v1/nodes/recover/challenge", kRecoveryChallenge);
  node.fake.respond("POST", "/v1/nodes/recover", {.body = test_support::NodeRig::session_answer(kRecoveredByChallenge)});

  // Still true: the new session is in use in memory and in the status, and the failed save is
  // reported as a warning. Treating it as an error would leave the node with the session that was
  // refused.
  EXPECT_TRUE(recover());
  EXPECT_EQ(shared(), kRecoveredByChallenge);
  EXPECT_EQ(status_node_id(), kRecoveredByChallenge.node_id);
  // The error in its detailed form: the message, then its cause beneath it.
  EXPECT_NE(log.text().find("warning recovered node session in memory but failed to persist it error=\"failed to create "
                            "session directory " +
                            blocked.string() + "\\n\\nCaused by:\\n    Not a directory\" path=" +
                            (blocked / "session.json").string() +
                            " old_node_id=" + kRejected.node_id + " new_node_id=" + kRecoveredByChallenge.node_id + "\n"),
            std::string::npos)
      << log.text();
}

}  // namespace
}  // namespace zarn::identity
