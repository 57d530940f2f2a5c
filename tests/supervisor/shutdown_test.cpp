/*
 * Checks how a node winds down: a helper polls the active-job count until it reaches zero or a
 * grace period ends, and the full sequence marks the node as draining, publishes a heartbeat,
 * waits, and tells jobs that outlive the wait to stop. The waits run in real time, so the fixture
 * shortens the grace periods. Results are read from the recorded heartbeats, the job state and the
 * log.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/this_coro.hpp>

#include <thread>

#include "src/async/task.hpp"
#include "src/supervisor/shutdown.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/node_rig.hpp"
#include "tests/support/run_async.hpp"

namespace zarn::supervisor {

using context::AgentRuntimeContext;
using execution::JobStopChannel;
using execution::JobStopReceiver;
using execution::JobStopSignal;
using context::SharedJobState;

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::run_async;

const context::AgentSession kClaimSession{.node_id = "7d1e0c4a-3b55-4c7e-9a51-0f6a2d8c9b10", .node_secret = "secret"};
const std::string kHeartbeatPath = "/v1/nodes/7d1e0c4a-3b55-4c7e-9a51-0f6a2d8c9b10/heartbeat";

TEST(WaitForActiveJobs, LooksAtOnceThenEveryQuarterSecondUntilTheGraceEnds) {
  std::atomic<std::uint16_t> active{0};
  // True even with no grace at all, so the count is looked at before the deadline is.
  EXPECT_TRUE(run_async(wait_for_active_jobs(0ms, active)));
  active = 2;
  EXPECT_FALSE(run_async(wait_for_active_jobs(300ms, active)));
  std::thread ending([&] {
    std::this_thread::sleep_for(100ms);
    active = 0;
  });
  // The count reaches zero after 100 ms, so the wait should end at the next quarter-second look,
  // not after the hour.
  EXPECT_TRUE(run_async(wait_for_active_jobs(std::chrono::hours(1), active)));
  // The thread writes to the local count, so it has to finish before that goes out of scope.
  ending.join();
}

struct ShutdownTest : ::testing::Test {
  ShutdownTest() {
    // Both grace periods then last one second.
    context.cli.shutdown_grace_secs = 0;
    context.cli.shutdown_cancel_grace_secs = 0;
  }

  // Declared ahead of context, which is built from it.
  test_support::NodeRig node;
  AgentRuntimeContext context = node.context(kClaimSession);
  SharedJobState jobs{test_support::test_runtime().executor()};

  std::vector<nlohmann::json> heartbeats() {
    std::vector<nlohmann::json> bodies;
    for (const auto& request : node.fake.requests()) {
      if (request.path == kHeartbeatPath) bodies.push_back(nlohmann::json::parse(request.body));
    }
    return bodies;
  }
};

TEST_F(ShutdownTest, WithoutJobsOnlyTheDrainHeartbeatGoesOut) {
  test_support::LogCapture log;
  node.fake.respond("POST", kHeartbeatPath, {.body = "{}"});
  run_async(graceful_shutdown(context, jobs));
  EXPECT_TRUE(jobs.draining);
  const auto beats = heartbeats();
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_FALSE(beats[0]["available"].get<bool>());
  EXPECT_FALSE(beats[0].contains("diagnostics"));
  // Compares the whole log, so one extra line, such as a cancellation notice, fails the test.
  EXPECT_EQ(log.text(),
            "info entering graceful shutdown drain inflight_jobs=0\n"
            "info all in-flight jobs finished during shutdown grace period\n");
}

// A running job that ends when it hears Shutdown.
asio::awaitable<void> job_ending_on_shutdown(JobStopReceiver stop, SharedJobState& jobs) {
  // An empty result ends the loop too, so the count drops by one either way.
  while (const auto signal = co_await stop.changed()) {
    if (*signal == JobStopSignal::Shutdown) break;
  }
  jobs.active_jobs -= 1;
}

TEST_F(ShutdownTest, JobsOutlivingTheGraceAreToldToStopAndReportedAgain) {
  test_support::LogCapture log;
  // The drain heartbeat fails; the sequence goes on.
  node.fake.script("POST", kHeartbeatPath, {{.status = 503, .body = "down"}, {.body = R"({"cancel_request_ids":[]})"}});
  const Uuid listening = Uuid::random_v4();
  const Uuid deaf = Uuid::random_v4();
  auto [sender, receiver] = JobStopChannel::channel(JobStopSignal::ControlPlaneCancel);
  run_async(jobs.running_jobs.insert(listening, std::move(sender)));
  // Only the sender is kept. The receiver dies with the temporary pair, so this entry cannot be
  // signalled and signaled_jobs is 1, not 2.
  run_async(jobs.running_jobs.insert(deaf, JobStopChannel::channel(JobStopSignal::Continue).first));
  // Set by hand to match the two entries inserted above.
  jobs.active_jobs = 2;  // the deaf job never ends
  async::spawn(test_support::test_runtime().executor(), job_ending_on_shutdown(std::move(receiver), jobs), "job");

  run_async(graceful_shutdown(context, jobs));
  // Two jobs minus the listening one leaves the deaf job, the same figure as remaining_jobs=1 in
  // the log.
  EXPECT_EQ(jobs.active_jobs, 1);
  const auto beats = heartbeats();
  ASSERT_EQ(beats.size(), 2u);
  // The drain heartbeat is built before any job is told to stop, so it still reports both.
  EXPECT_EQ(beats[0]["active_jobs"], 2);
  const std::string text = log.text();
  // Each piece is searched for separately, so their order in the log is not checked.
  for (const std::string& line : std::vector<std::string>{
           "warning failed to publish shutdown drain heartbeat error=\"request to " + node.fake.base_url() + kHeartbeatPath,
           "info signaled local job cancellation during shutdown request_id=" + listening.to_string() + "\n",
           "signaled_jobs=1\n",
           "warning shutdown cancel grace expired before all in-flight jobs exited remaining_jobs=1\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

}  // namespace
}  // namespace zarn::supervisor
