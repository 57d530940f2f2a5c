/*
 * Checks the compare-and-replace rule of the session shared between coroutines, and which session
 * a running job should use after a change. Each helper blocks on one coroutine, so the steps of a
 * test run strictly in order.
 */
#include <gtest/gtest.h>

#include <memory>

#include "src/async/runtime.hpp"
#include "src/identity/shared_session.hpp"

namespace zarn::identity {
namespace {

const AgentSession kClaimed{.node_id = "node-1", .node_secret = "secret-1"};

class SharedSessionTest : public ::testing::Test {
 protected:
  async::Runtime runtime_{{.io_threads = 2, .blocking_threads = 1}};
  // Must stay below runtime_: members are built in declaration order, and this one takes the
  // runtime's executor.
  SharedSessionHandle shared_ = std::make_shared<SharedSession>(runtime_.executor(), kClaimed);

  bool update(AgentSession expected, AgentSession replacement) {
    return runtime_.block_on(update_session_if_unchanged(shared_, std::move(expected), std::move(replacement)));
  }
  AgentSession current() { return runtime_.block_on(snapshot_session(shared_)); }
  AgentSession for_job(AgentSession claimed) { return runtime_.block_on(resolve_job_session(shared_, std::move(claimed))); }
};

TEST_F(SharedSessionTest, ReplacesOnlyTheSessionTheCallerStartedFrom) {
  const AgentSession rotated{.node_id = "node-1", .node_secret = "secret-2"};
  EXPECT_FALSE(update({.node_id = "node-1", .node_secret = "older"}, rotated));
  // The secret matches but the node id does not: both fields must agree before a replacement
  // happens.
  EXPECT_FALSE(update({.node_id = "node-0", .node_secret = "secret-1"}, rotated));
  EXPECT_EQ(current(), kClaimed);

  EXPECT_TRUE(update(kClaimed, rotated));
  EXPECT_EQ(current(), rotated);
  // Starts from a session that is already replaced, as the slower of two updaters would; its value
  // is dropped.
  EXPECT_FALSE(update(kClaimed, {.node_id = "node-9", .node_secret = "lost race"}));
  EXPECT_EQ(current(), rotated);
}

TEST_F(SharedSessionTest, JobsFollowARotationButNotANewNode) {
  const AgentSession rotated{.node_id = "node-1", .node_secret = "secret-2"};
  ASSERT_TRUE(update(kClaimed, rotated));
  EXPECT_EQ(for_job(kClaimed), rotated);

  ASSERT_TRUE(update(rotated, {.node_id = "node-2", .node_secret = "secret-3"}));
  // Node-2's secret does not belong to node-1's claim, so the job keeps the session it was claimed
  // with.
  EXPECT_EQ(for_job(kClaimed), kClaimed);
}

}  // namespace
}  // namespace zarn::identity
