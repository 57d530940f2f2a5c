#include <gtest/gtest.h>

#include <optional>

#include "src/context/job_state.hpp"
#include "tests/support/run_async.hpp"

namespace zarn::context {
namespace {

using execution::JobStopChannel;
using execution::JobStopReceiver;
using execution::JobStopSignal;
using test_support::run_async;

const Uuid kFirst = *Uuid::parse("11111111-1111-4111-8111-111111111111");
const Uuid kSecond = *Uuid::parse("22222222-2222-4222-8222-222222222222");
const Uuid kUnknown = *Uuid::parse("33333333-3333-4333-8333-333333333333");

struct RunningJobsTest : ::testing::Test {
  RunningJobs jobs{test_support::test_runtime().executor()};

  // A dispatched job: its entry's ticket and the receiver its job would hold.
  std::pair<std::uint64_t, JobStopReceiver> dispatch(const Uuid& id) {
    auto [sender, receiver] = JobStopChannel::channel(JobStopSignal::Continue);
    const auto ticket = run_async(jobs.insert(id, std::move(sender)));
    return {ticket, std::move(receiver)};
  }
};

TEST_F(RunningJobsTest, SignalsReachOnlyJobsThatRunAndListen) {
  auto [first_ticket, first] = dispatch(kFirst);
  std::optional<JobStopReceiver> second = dispatch(kSecond).second;

  EXPECT_EQ(run_async(jobs.send_to({kUnknown, kFirst, kFirst}, JobStopSignal::ControlPlaneCancel)),
            (std::vector<Uuid>{kFirst, kFirst}));
  EXPECT_EQ(first.current(), JobStopSignal::ControlPlaneCancel);
  EXPECT_EQ(second->current(), JobStopSignal::Continue);

  // A job that let go of its receiver is neither signalled nor counted; the signal replaces
  // whatever the channel held.
  second.reset();
  EXPECT_EQ(run_async(jobs.send_to_all(JobStopSignal::Shutdown)), std::vector<Uuid>{kFirst});
  EXPECT_EQ(first.current(), JobStopSignal::Shutdown);
}

TEST_F(RunningJobsTest, AJobClaimedAgainReplacesTheOlderSenderAndOutlivesTheOlderJob) {
  auto [old_ticket, old_job] = dispatch(kFirst);
  auto [new_ticket, new_job] = dispatch(kFirst);
  EXPECT_TRUE(old_job.is_closed());
  EXPECT_FALSE(new_job.is_closed());

  // The older job ends: the entry is the newer job's and stays.
  run_async(jobs.remove(kFirst, old_ticket));
  EXPECT_EQ(run_async(jobs.send_to({kFirst}, JobStopSignal::ControlPlaneCancel)), std::vector<Uuid>{kFirst});

  run_async(jobs.remove(kFirst, new_ticket));
  EXPECT_TRUE(new_job.is_closed());
  EXPECT_TRUE(run_async(jobs.send_to_all(JobStopSignal::Shutdown)).empty());
}

}  // namespace
}  // namespace zarn::context
