// The repair loop against the real compiler: rustc's own help line is read from a real cargo
// log, written into the file, checked again by cargo and handed back as git's diff of the
// repaired tree. The models are scripted; the test skips where cargo is not installed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/rust_audit/audit_rig.hpp"
#include "tests/rust_audit/real_tools.hpp"

namespace zarn::rust_audit {
namespace {

TEST(CompilerFixWithRealCargo, TheCompilersSuggestionRepairsTheCrate) {
  const std::optional<std::string> cargo_path = testing::path_with_cargo();
  if (!cargo_path) GTEST_SKIP() << "cargo with clippy is not installed";
  testing::AuditRig rig;
  rig.use_real_cargo(*cargo_path);
  rig.request.endpoint = models::RustAuditEndpointType::AuditRepair;
  rig.request.repo_archive_base64 = testing::crate_with_compiler_fix().base64();
  rig.request.checks = {"cargo_check", "cargo_test"};
  rig.request.review.model_policy = models::RustAuditModelPolicy::SmallOnly;
  rig.models.reply(testing::worker_reply("sum is mutable now", std::nullopt));
  const models::RustAuditExecutionResult result = rig.complete();

  ASSERT_EQ(result.original_checks.size(), 2u);
  EXPECT_EQ(result.original_checks[0].status, "failed");
  EXPECT_NE(result.original_checks[0].log_excerpt.find("help:"), std::string::npos);
  ASSERT_EQ(result.repair_attempts.size(), 1u);
  const models::RustAuditRepairAttempt& attempt = result.repair_attempts[0];
  EXPECT_TRUE(attempt.patch_applied);
  EXPECT_TRUE(attempt.checks_passed);
  EXPECT_EQ(attempt.diagnosis, "Applied deterministic rustc suggestion to src/lib.rs:2.");
  ASSERT_TRUE(result.repair_patch);
  EXPECT_NE(result.repair_patch->find("-    let sum = 0;\n+    let mut sum = 0;\n"), std::string::npos)
      << *result.repair_patch;
  ASSERT_EQ(result.checks.size(), 2u);
  for (const auto& check : result.checks) EXPECT_EQ(check.status, "passed") << check.name << "\n" << check.log_excerpt;
  EXPECT_EQ(result.checks, result.checks_after_repair);
  EXPECT_EQ(result.status, "patch_ready");
  EXPECT_EQ(rig.stages(), (std::vector<std::string>{"preparing sandbox", "running Rust checks", "rerunning Rust checks",
                                                    "asking Rust worker model for repair triage"}));
  EXPECT_EQ(rig.models.calls().size(), 1u);
  EXPECT_FALSE(rig.sandboxes_left());
}

// cargo brings a stale lockfile up to date in every check: that rewrite is cargo's, not the
// repair's, and a job that allows no new dependencies still gets its compiler fix.
TEST(CompilerFixWithRealCargo, CargosOwnRewriteOfAStaleLockfileIsNoPartOfTheRepair) {
  const std::optional<std::string> cargo_path = testing::path_with_cargo();
  if (!cargo_path) GTEST_SKIP() << "cargo with clippy is not installed";
  testing::AuditRig rig;
  rig.use_real_cargo(*cargo_path);
  rig.request.endpoint = models::RustAuditEndpointType::AuditRepair;
  rig.request.repo_archive_base64 =
      testing::crate_with_compiler_fix()
          .file("Cargo.lock", "version = 3\n\n[[package]]\nname = \"audited\"\nversion = \"0.0.1\"\n")
          .base64();
  rig.request.review.model_policy = models::RustAuditModelPolicy::SmallOnly;
  rig.models.reply(testing::worker_reply("sum is mutable now", std::nullopt));
  const models::RustAuditExecutionResult result = rig.complete();

  EXPECT_EQ(result.status, "patch_ready");
  ASSERT_EQ(result.repair_attempts.size(), 1u);
  EXPECT_EQ(result.repair_attempts[0].failure_mode, std::nullopt);
  ASSERT_TRUE(result.repair_patch);
  EXPECT_NE(result.repair_patch->find("+    let mut sum = 0;\n"), std::string::npos) << *result.repair_patch;
  EXPECT_EQ(result.repair_patch->find("Cargo.lock"), std::string::npos) << *result.repair_patch;
  EXPECT_TRUE(result.pipeline.checks_verified_after_repair);
}

}  // namespace
}  // namespace zarn::rust_audit
