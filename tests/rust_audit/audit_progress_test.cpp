/*
 * Pins the stage ids to fixed hash values and checks that an update carries a stage's length and
 * id instead of its text.
 */
#include <gtest/gtest.h>

#include "src/rust_audit/audit_progress.hpp"

namespace zarn::rust_audit {
namespace {

TEST(AuditProgress, StageIdsAreFnv1aOfTheText) {
  EXPECT_EQ(rust_audit_stage_id("preparing sandbox"), "712cab5bf1f860dc");
  // Empty text leaves the hash at its FNV-1a starting value.
  EXPECT_EQ(rust_audit_stage_id(""), "cbf29ce484222325");
  EXPECT_EQ(rust_audit_stage_id("a"), "af63dc4c8601ec8c");
}

TEST(AuditProgress, OneUpdatePerStageWithoutItsText) {
  auto [sender, receiver] = execution::progress_channel();
  emit_rust_audit_progress(sender, kStagePreparingSandbox);
  const auto update = receiver.updates().try_receive();
  ASSERT_TRUE(update);
  execution::GenerationProgressUpdate expected;
  // The length of "preparing sandbox" in bytes: 9 + 1 + 7.
  expected.output_bytes = 17;
  expected.output_hash_chain = "712cab5bf1f860dc";
  EXPECT_EQ(*update, expected);
  EXPECT_FALSE(receiver.updates().try_receive());

  { const auto gone = std::move(receiver); }
  emit_rust_audit_progress(sender, kStageReviewer);  // nobody listens: dropped without error
}

}  // namespace
}  // namespace zarn::rust_audit
