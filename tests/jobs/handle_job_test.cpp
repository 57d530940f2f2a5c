#include <gtest/gtest.h>

#include "src/jobs/handle_job.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/node_rig.hpp"
#include "tests/support/run_async.hpp"

namespace zarn::jobs {
namespace {

using test_support::run_async;

struct HandleJobTest : ::testing::Test {
  test_support::NodeRig node;
  context::AgentRuntimeContext context = node.context({.node_id = "n", .node_secret = "s"});
  test_support::LogCapture log;

  context::ClaimedJob claimed(std::optional<UtcTime> deadline = std::nullopt) {
    return {.job = {.request_id = Uuid::random_v4(), .prepare_deadline_at = deadline, .model = "gemma"}, .session = {}};
  }
};

TEST_F(HandleJobTest, WithoutAJobRunnerTheJobIsHeldUntilItsStopSignal) {
  auto job = claimed();
  const std::string id = job.job.request_id.to_string();
  auto [sender, receiver] = execution::JobStopChannel::channel(execution::JobStopSignal::Continue);
  sender.send(execution::JobStopSignal::Shutdown);
  run_async(handle_job(std::move(job), context, std::move(receiver), nullptr));
  EXPECT_EQ(log.text(),
            "error no job runner in this build; leaving the claimed job for the control plane to reclaim request_id=" + id +
                " model=gemma\ninfo released unrun claimed job request_id=" + id + " reason=Shutdown\n");
}

TEST_F(HandleJobTest, OrUntilItsFirstDeadline) {
  auto [sender, receiver] = execution::JobStopChannel::channel(execution::JobStopSignal::Continue);
  run_async(handle_job(claimed(UtcTime::now() + std::chrono::milliseconds(50)), context, std::move(receiver), nullptr));
  EXPECT_NE(log.text().find(" reason=\"deadline passed\"\n"), std::string::npos) << log.text();
}

}  // namespace
}  // namespace zarn::jobs
