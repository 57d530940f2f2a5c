#include <gtest/gtest.h>

#include "core/models/heartbeat_request.hpp"
#include "tests/support/wire_cases.hpp"

namespace zarn::models {
namespace {

using test_support::uuid_of;

const Uuid kAction = uuid_of("0b9c7a52-1d3e-4f6a-8b2c-9d0e1f2a3b4c");

TEST(NodeModelActionUpdate, WritesOnlyWhatIsPresent) {
  EXPECT_EQ(wire::to_json(NodeModelActionUpdate{.action_id = kAction, .state = NodeModelActionState::Canceled}),
            R"({"action_id":"0b9c7a52-1d3e-4f6a-8b2c-9d0e1f2a3b4c","state":"canceled"})");
  const NodeModelActionUpdate full{.action_id = kAction,
                                   .state = NodeModelActionState::Running,
                                   .phase = "downloading",
                                   .bytes_done = 18446744073709551615ULL,
                                   .bytes_total = 9007199254740993ULL,
                                   .retry_count = 0,
                                   .cancel_requested = false,
                                   .inventory_state = ManagedModelInventoryState::Downloading,
                                   .cached_bytes = 0,
                                   .message = "fetching",
                                   .failure = "none yet"};
  EXPECT_EQ(wire::to_json(full),
            R"({"action_id":"0b9c7a52-1d3e-4f6a-8b2c-9d0e1f2a3b4c","state":"running","phase":"downloading",)"
            R"("bytes_done":18446744073709551615,"bytes_total":9007199254740993,"retry_count":0,)"
            R"("cancel_requested":false,"inventory_state":"downloading","cached_bytes":0,"message":"fetching",)"
            R"("failure":"none yet"})");
}

TEST(NodeOperatorActionUpdate, WritesOnlyWhatIsPresent) {
  EXPECT_EQ(wire::to_json(NodeOperatorActionUpdate{.action_id = kAction}),
            R"({"action_id":"0b9c7a52-1d3e-4f6a-8b2c-9d0e1f2a3b4c","kind":"rerun_preflight","state":"queued"})");
  EXPECT_EQ(wire::to_json(NodeOperatorActionUpdate{.action_id = kAction,
                                                   .kind = NodeOperatorActionKind::AttemptRuntimeSetup,
                                                   .state = NodeOperatorActionState::Failed,
                                                   .message = "installing llama.cpp",
                                                   .failure = "apt-get failed"}),
            R"({"action_id":"0b9c7a52-1d3e-4f6a-8b2c-9d0e1f2a3b4c","kind":"attempt_runtime_setup","state":"failed",)"
            R"("message":"installing llama.cpp","failure":"apt-get failed"})");
  EXPECT_EQ(fmt::format("{}", NodeStatus::Degraded), "Degraded");
}

}  // namespace
}  // namespace zarn::models
