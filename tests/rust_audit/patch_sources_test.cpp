// Every patch the audit takes in or hands back passes the same gates, whatever its source: the
// submitted diff, the worker's repair patches, a CI diagnosis's suggested patch and the combined
// repair patch that the sandbox's own tree yields.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/rust_audit/audit_rig.hpp"
#include "tests/support/error_text.hpp"

namespace zarn::rust_audit {
namespace {

using models::RustAuditExecutionResult;
using models::RustAuditModelPolicy;
using testing::AuditRig;
using testing::worker_reply;

constexpr const char* kRefused = "Rust patch contains symlink file modes, which are not allowed";

// A patch that makes src/link.rs a link to a file outside the sandbox, its mode spelt `mode`.
std::string link_patch(std::string_view mode) {
  return fmt::format(
      "diff --git a/src/link.rs b/src/link.rs\nnew file mode {}\nindex 0000000..1111111\n--- /dev/null\n"
      "+++ b/src/link.rs\n@@ -0,0 +1 @@\n+/etc/passwd\n\\ No newline at end of file\n",
      mode);
}

// Spellings git reads as a link or a gitlink; git's own summary of each reads " create mode ...".
constexpr const char* kLinkModes[] = {"0120000", " 120000", "+120000", "1120000", "160000"};

TEST(PatchSources, LinkModesAreRefusedWhereverAPatchComesFrom) {
  for (const char* mode : kLinkModes) {
    AuditRig submitted;
    submitted.request.repo_archive_base64 = testing::passing_crate().base64();
    submitted.request.diff = link_patch(mode);
    const RustAuditExecutionResult early = submitted.complete();
    EXPECT_EQ(early.status, "invalid_request") << mode;
    EXPECT_EQ(early.summary, std::string("submitted diff could not be applied: ") + kRefused) << mode;
    EXPECT_TRUE(submitted.cargo_calls().empty()) << mode;

    AuditRig repair;
    repair.request.endpoint = models::RustAuditEndpointType::AuditRepair;
    repair.request.repo_archive_base64 = testing::broken_crate().base64();
    repair.request.review.model_policy = RustAuditModelPolicy::SmallOnly;
    repair.request.thresholds.max_repair_attempts = 1;
    repair.models.reply(worker_reply("link it", link_patch(mode)));
    const RustAuditExecutionResult repaired = repair.complete();
    ASSERT_EQ(repaired.repair_attempts.size(), 1u) << mode;
    EXPECT_EQ(repaired.repair_attempts[0].failure_mode, std::string("repair_patch_apply_failed: ") + kRefused) << mode;
    EXPECT_EQ(repaired.status, "unable_to_repair") << mode;
    EXPECT_EQ(repair.cargo_calls().size(), 1u) << mode;  // no re-run: nothing was applied

    AuditRig ci;
    ci.request.endpoint = models::RustAuditEndpointType::CiDiagnose;
    ci.request.repo_archive_base64 = testing::passing_crate().base64();
    ci.request.ci_log = "error: could not compile";
    ci.request.options.propose_patch = true;
    ci.request.review.model_policy = RustAuditModelPolicy::SmallOnly;
    ci.models.reply(worker_reply("a link fixes it", link_patch(mode)));
    const RustAuditExecutionResult diagnosed = ci.complete();
    EXPECT_EQ(diagnosed.suggested_patch, std::nullopt) << mode;
    ASSERT_EQ(diagnosed.repair_attempts.size(), 1u) << mode;
    EXPECT_EQ(diagnosed.repair_attempts[0].diagnosis,
              std::string("worker model proposed an invalid suggested patch: ") + kRefused)
        << mode;
  }
}

// A build script may turn a tracked file into a link while the checks run; the combined patch
// would carry that link to whoever applies the repair. Refused, it leaves no repair to report,
// and the job still completes.
TEST(PatchSources, TheCombinedRepairPatchIsCheckedBeforeItIsReturned) {
  AuditRig rig;
  rig.request.endpoint = models::RustAuditEndpointType::AuditRepair;
  rig.request.repo_archive_base64 = testing::broken_crate()
                                        .file("src/extra.rs", "// extra\n")
                                        .file("on-check.sh", "[ -L src/extra.rs ] || ln -sf /etc/passwd src/extra.rs\n")
                                        .base64();
  rig.models.reply(worker_reply("remove the word",
                                "diff --git a/src/lib.rs b/src/lib.rs\n--- a/src/lib.rs\n+++ b/src/lib.rs\n"
                                "@@ -2,3 +2,2 @@\n     a + b\n }\n-    BROKEN\n"));
  const RustAuditExecutionResult result = rig.complete();
  EXPECT_EQ(result.status, "unable_to_repair");
  EXPECT_EQ(result.repair_patch, std::nullopt);
  ASSERT_EQ(result.repair_attempts.size(), 1u);
  EXPECT_TRUE(result.repair_attempts[0].checks_passed);
  EXPECT_EQ(result.repair_attempts[0].failure_mode, std::string("combined_repair_patch_refused: ") + kRefused);
  EXPECT_FALSE(result.pipeline.checks_verified_after_repair);
  EXPECT_FALSE(rig.sandboxes_left());
}

}  // namespace
}  // namespace zarn::rust_audit
