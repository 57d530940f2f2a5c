/*
 * Checks the session shared between tasks. An update works as compare-and-swap, taking effect only
 * if the current session equals the one the caller started from, and a job's claimed session is
 * resolved against whatever is current. The helpers wait for each operation to finish, so steps
 * run strictly in order.
 */
#include <gtest/gtest.h>

#include <memory>

#include "src/context/shared_session.hpp"
#include "tests/support/run_async.hpp"

namespace zarn::context {
namespace {

const AgentSession kClaimed{.node_id = "node-1", .node_secret = "secret-1"};

class SharedSessionTest : public ::testing::Test {
 protected:
  SharedSessionHandle shared_ = std::make_shared<SharedSession>(test_support::test_runtime().executor(), kClaimed);

  bool update(AgentSession expected, AgentSession replacement) {
    return test_support::run_async(update_session_if_unchanged(shared_, std::move(expected), std::move(replacement)));
  }
  AgentSession current() { return test_support::run_async(snapshot_session(shared_)); }
  AgentSession for_job(AgentSession claimed) { return test_support::run_async(resolve_job_session(shared_, std::move(claimed))); }
};

TEST_F(SharedSessionTest, ReplacesOnlyTheSessionTheCallerStartedFrom) {
  const AgentSession rotated{.node_id = "node-1", .node_secret = "secret-2"};
  // Each of these two attempts differs from the current session in one field, showing that both id
  // and secret must match.
  EXPECT_FALSE(update({.node_id = "node-1", .node_secret = "older"}, rotated));
  EXPECT_FALSE(update({.node_id = "node-0", .node_secret = "secret-1"}, rotated));
  EXPECT_EQ(current(), kClaimed);

  EXPECT_TRUE(update(kClaimed, rotated));
  EXPECT_EQ(current(), rotated);
  EXPECT_FALSE(update(kClaimed, {.node_id = "node-9", .node_secret = "lost race"}));
  EXPECT_EQ(current(), rotated);
}

TEST_F(SharedSessionTest, JobsFollowARotationButNotANewNode) {
  const AgentSession rotated{.node_id = "node-1", .node_secret = "secret-2"};
  ASSERT_TRUE(update(kClaimed, rotated));
  EXPECT_EQ(for_job(kClaimed), rotated);

  ASSERT_TRUE(update(rotated, {.node_id = "node-2", .node_secret = "secret-3"}));
  // With node-2 current, a job claimed as node-1 keeps its own session; a newer secret is taken
  // over only while the node id is unchanged.
  EXPECT_EQ(for_job(kClaimed), kClaimed);
}

}  // namespace
}  // namespace zarn::context
