/*
 * Drives the claim loop and its helpers against a fake control plane whose answers are scripted
 * ahead of each run. The fixture holds one node's runtime context, job state and interrupt waiter
 * and spawns the loop on the shared test runtime. Tests judge the loop from outside, by the
 * requests the fake recorded, the captured log and the active-job count. Answers and settings have
 * to be in place before the loop starts, because its first claim needs no further prompting.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <thread>

#include "src/async/interrupt_waiter.hpp"
#include "src/async/task.hpp"
#include "src/control_plane/agent_error.hpp"
#include "src/status/diagnostics_registry.hpp"
#include "src/supervisor/claim_loop.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/node_control_plane.hpp"
#include "tests/support/node_rig.hpp"
#include "tests/support/run_async.hpp"

namespace zarn::supervisor {

using context::AgentRuntimeContext;
using execution::JobStopSignal;
using context::SharedJobState;
using context::SharedJobStateHandle;

namespace {

using namespace std::chrono_literals;
using test_support::run_async;
using test_support::ScriptedResponse;

const context::AgentSession kSession{.node_id = "7d1e0c4a-3b55-4c7e-9a51-0f6a2d8c9b10", .node_secret = "claim-secret"};
// Contains the node id of kSession; the two must change together, or claims() finds nothing.
const std::string kClaimPath = "/v1/nodes/7d1e0c4a-3b55-4c7e-9a51-0f6a2d8c9b10/jobs/claim";
const ScriptedResponse kNoJob{.body = R"({"job":null})"};
// The body counts as well as the status: this 401 leads to a recovery, while a 401 with the body
// "forbidden" is handled as an ordinary failure.
const ScriptedResponse kRefused{.status = 401, .body = R"({"error":"invalid node secret"})"};

std::string job_answer(const models::NodeJob& job) { return wire::to_json(models::NodeClaimJobResponse{.job = job}); }

// Members are built in declaration order, and both context and registry draw on node, so node has
// to stay first.
struct ClaimLoopTest : ::testing::Test {
  test_support::NodeRig node;
  AgentRuntimeContext context = node.context(kSession);
  std::shared_ptr<status::AgentDiagnosticsRegistry> registry =
      std::make_shared<status::AgentDiagnosticsRegistry>(node.transport.writer);
  SharedJobStateHandle jobs = std::make_shared<SharedJobState>(test_support::test_runtime().executor());
  async::InterruptWaiter interrupt{test_support::test_runtime().executor()};
  async::TaskHandle loop;

  void start_loop() {
    loop = async::spawn(test_support::test_runtime().executor(), run_claim_loop(context, registry, jobs, interrupt), "claims");
  }
  void stop_loop() {
    loop.abort();
    // Waiting for the aborted task keeps it from still running while the fixture's members are
    // torn down.
    run_async(loop.join());
  }
  // Runs before any member is destroyed. It also runs for a test that never started the loop and
  // for one that already joined it, so stop_loop has to cope with an empty and a finished handle.
  ~ClaimLoopTest() override { stop_loop(); }

  std::vector<test_support::RecordedRequest> claims() {
    std::vector<test_support::RecordedRequest> out;
    for (auto& request : node.fake.requests()) {
      // The order of the recorded requests is kept, so index 1 is the second claim.
      if (request.path == kClaimPath) out.push_back(std::move(request));
    }
    return out;
  }
  // Enrollment-key recovery succeeds with the secret "recovered", its challenge answered after
  // `challenge_delay`.
  void answer_recovery(std::chrono::milliseconds challenge_delay = 0ms) {
    // Only the challenge is delayed, which lets a test hold a recovery at its first step.
    node.fake.respond("POST", "/v1/nodes/recover/challenge",
                      {.body = R"({"node_id":")" + kSession.node_id +
                               R"(","challenge_id":"9b2f4c1e-5d6a-4e7b-8c9d-0e1f2a3b4c5d","challenge":"c",)"
                               R"("expires_at":"2030-01-01T00:00:00Z"})",
                       .delay = challenge_delay});
    node.fake.respond("POST", "/v1/nodes/recover",
                      {.body = R"({"node_id":")" + kSession.node_id + R"(","node_secret":"recovered"})"});
  }
  std::size_t requests_to(const std::string& path) {
    std::size_t count = 0;
    // Compares whole paths, so a count for "/v1/nodes/recover" leaves out the requests to its
    // "/challenge" subpath.
    for (const auto& request : node.fake.requests()) count += request.path == path ? 1 : 0;
    return count;
  }
  bool wait_for_claims(std::size_t count) {
    // A request to any path can end a round early, so the claims are counted afresh each time.
    // With no traffic at all, 100 rounds of 50 ms give up after about 5 s.
    for (int i = 0; i < 100 && claims().size() < count; ++i) node.fake.wait_for_requests(node.fake.request_count() + 1, 50ms);
    return claims().size() >= count;
  }
};

TEST_F(ClaimLoopTest, ClaimAsksForOneJobSignedWithTheSnapshot) {
  context.cli.claim_long_poll_timeout_secs = 0;
  const auto job = test_support::NodeControlPlane::job(Uuid::random_v4(), "gemma");
  // Used up in order by the three claim() calls below: no job, a job, then a refusal.
  node.fake.script("POST", kClaimPath, {kNoJob, {.body = job_answer(job)}, {.status = 401, .body = "forbidden"}});
  const auto claim = [&] { return run_async(claim_job(context.http_client, context.control_plane_pool, context.cli, kSession)); };

  EXPECT_EQ(claim(), std::nullopt);
  const auto sent = claims().at(0);
  EXPECT_EQ(sent.body, R"({"max_jobs":1,"wait_timeout_secs":0})");
  EXPECT_EQ(sent.header("x-node-secret"), kSession.node_secret);

  const auto claimed = claim();
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->job, job);
  // The claim hands back the session it was made with, along with the job.
  EXPECT_EQ(claimed->session, kSession);

  try {
    claim();
    ADD_FAILURE() << "a refused claim succeeded";
  } catch (const control_plane::AgentError& error) {
    EXPECT_EQ(error.status(), 401);
  }
}

// The expected delay is max(interval, 1 s) * (0.8 + 0.4 * fraction of the second). For an interval
// of 3 and 250'000'000 ns that is 3 s * 0.9 = 2700 ms; a missing fraction counts as zero, so 2
// gives 1600 ms.
TEST(ClaimBackoff, PollIntervalOfAtLeastOneSecondTimesTheJitter) {
  const struct {
    std::uint64_t poll_interval_secs;
    std::optional<std::uint32_t> subsec_nanos;
    std::chrono::nanoseconds delay;
  } cases[] = {
      {0, 0, 800ms},
      {1, 500'000'000, 1000ms},
      {0, 750'000'000, 1100ms},
      {3, 250'000'000, 2700ms},
      {2, std::nullopt, 1600ms},  // a clock before 1970
  };
  for (const auto& c : cases) {
    EXPECT_EQ(claim_backoff_delay(c.poll_interval_secs, c.subsec_nanos), c.delay) << c.poll_interval_secs;
  }
  // An interval too large for a duration is bounded, not wrapped.
  EXPECT_GT(claim_backoff_delay(UINT64_MAX, 0), std::chrono::hours(24 * 365));
}

TEST_F(ClaimLoopTest, ARefusedSessionIsRecoveredAndTheNextClaimGoesOutAtOnce) {
  test_support::LogCapture log;
  node.fake.script("POST", kClaimPath, {kRefused, kNoJob});
  answer_recovery();
  start_loop();
  ASSERT_TRUE(wait_for_claims(2));
  EXPECT_EQ(claims()[1].header("x-node-secret"), "recovered");
  // A refusal that recovery resolves must not be logged as a failed claim.
  EXPECT_EQ(log.text().find("job claim"), std::string::npos) << log.text();
}

TEST_F(ClaimLoopTest, OtherFailuresAreLoggedAndNeverRecovered) {
  test_support::LogCapture log;
  node.fake.script("POST", kClaimPath, {{.status = 401, .body = "forbidden"}, kNoJob});
  start_loop();
  ASSERT_TRUE(wait_for_claims(2));
  EXPECT_NE(log.text().find("warning job claim long-poll failed error=\"request to " + node.fake.base_url() + kClaimPath +
                            " failed with 401 Unauthorized: forbidden\""),
            std::string::npos)
      << log.text();
  // By now a second claim has been seen, so the loop is past the failure. The substring covers
  // both recovery paths.
  for (const auto& request : node.fake.requests()) EXPECT_EQ(request.path.find("recover"), std::string::npos);
}

TEST_F(ClaimLoopTest, NoClaimWhileTheCapIsReached) {
  node.fake.respond("POST", kClaimPath, {.body = R"({"job":null})", .delay = 100ms});
  // Relies on the rig's context having a cap that a single active job fills.
  jobs->active_jobs = 1;
  start_loop();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(claims().empty());
  // The loop is not restarted; it has to notice the freed slot by itself.
  jobs->active_jobs = 0;
  EXPECT_TRUE(wait_for_claims(1));
}

TEST_F(ClaimLoopTest, AClaimedJobRunsCountedUntilItsTaskEnds) {
  test_support::LogCapture log;
  const auto job = test_support::NodeControlPlane::job(Uuid::random_v4(), "gemma");
  node.fake.script("POST", kClaimPath, {{.body = job_answer(job)}, {.body = R"({"job":null})", .delay = 100ms}});
  // The node has no such model: the job's one report is its `fail`, answered late enough that
  // the job is seen running and hears its stop meanwhile.
  node.fake.respond("POST", "/v1/nodes/" + kSession.node_id + "/jobs/" + job.request_id.to_string() + "/fail",
                    {.body = "{}", .delay = 500ms});
  start_loop();
  ASSERT_TRUE(wait_for_claims(1));
  // The fake records the claim before the loop has handled its answer, so the count may rise a
  // little later; allow up to 1 s.
  for (int i = 0; i < 100 && jobs->active_jobs == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(jobs->active_jobs, 1);
  EXPECT_NE(log.text().find("info claimed inference job request_id=" + job.request_id.to_string() + " model=gemma"),
            std::string::npos);

  // The running job hears its stop signal, ends, and its entry and count go.
  EXPECT_EQ(run_async(jobs->running_jobs.send_to({job.request_id}, JobStopSignal::ControlPlaneCancel)),
            std::vector<Uuid>{job.request_id});
  for (int i = 0; i < 100 && jobs->active_jobs != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(jobs->active_jobs, 0);
  // An empty result shows that the job's entry is gone, not merely that the count fell.
  EXPECT_TRUE(run_async(jobs->running_jobs.send_to_all(JobStopSignal::Shutdown)).empty());
}

TEST_F(ClaimLoopTest, AnInterruptEndsTheLongPollAtOnce) {
  test_support::LogCapture log;
  node.fake.respond("POST", kClaimPath, {.body = R"({"job":null})", .delay = 10s});
  start_loop();
  // The claim is out, so the loop listens for the interrupt.
  ASSERT_TRUE(wait_for_claims(1));
  // Without a listener in place, SIGINT's default action would end the whole test process.
  std::raise(SIGINT);
  run_async(loop.join());
  EXPECT_TRUE(loop.finished());
  EXPECT_NE(log.text().find("info shutdown signal received"), std::string::npos);
}

// A control plane that refuses every claim while recovery succeeds: the claim right after a
// recovery still goes out at once, and one refused again within a back-off period takes the
// back-off before the next recovery, so the rounds stay few.
TEST_F(ClaimLoopTest, AClaimRefusedRightAfterARecoveryBacksOffBeforeTheNext) {
  context.cli.poll_interval_secs = 0;  // back-offs of 0.8 s to 1.2 s
  node.fake.respond("POST", kClaimPath, kRefused);
  answer_recovery();
  start_loop();
  std::this_thread::sleep_for(3s);
  const std::size_t recoveries = requests_to("/v1/nodes/recover");
  EXPECT_GE(recoveries, 1u);
  // With back-offs of at least 0.8 s, recoveries start at about 0, 0.8, 1.6 and 2.4 s, which makes
  // four in 3 s; the limit leaves room for one more.
  EXPECT_LE(recoveries, 5u) << "at most one recovery per back-off";
  // Four recoveries, for example, allow at most nine claims.
  EXPECT_LE(claims().size(), 2 * recoveries + 1) << "a recovery, its claim at once, then the back-off";
}

// The interrupt ends a recovery whose requests the control plane holds, and nothing of the
// recovery goes out after it.
TEST_F(ClaimLoopTest, AnInterruptEndsAHeldRecoveryAtOnce) {
  test_support::LogCapture log;
  node.fake.respond("POST", kClaimPath, kRefused);
  answer_recovery(10s);
  start_loop();
  // The signal must arrive during a recovery, so wait up to 5 s for the challenge request to be
  // out.
  for (int i = 0; i < 100 && requests_to("/v1/nodes/recover/challenge") == 0; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(requests_to("/v1/nodes/recover/challenge"), 1u);
  std::raise(SIGINT);
  // These 3 s are well short of the 10 s the challenge is held, so a loop that finishes here did
  // not get there by receiving the answer.
  for (int i = 0; i < 60 && !loop.finished(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(loop.finished()) << "still in the recovery 3 s after the interrupt";
  // An interrupted recovery must not fall through to a new registration.
  EXPECT_EQ(requests_to("/v1/nodes/register"), 0u);
  EXPECT_EQ(log.text().find("recovery failed"), std::string::npos) << log.text();
}

}  // namespace
}  // namespace zarn::supervisor
