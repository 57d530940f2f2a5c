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
using testing::kRemoveBroken;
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

// A crate with files whose diffs hold lines that look like patch headers: SQL and a raw string
// whose removed lines begin "-- ", and a name with a space, which git writes unquoted.
test_support::TarBuilder with_awkward_files(test_support::TarBuilder crate) {
  crate.file("migrations/001_init.sql", "-- TODO: add an index on name\ncreate table users (name text);\n");
  crate.file("src/schema.rs", "pub const SCHEMA: &str = r\"\n-- users\ncreate table users (name text);\n\";\n");
  crate.file("docs/User Guide.md", "# User Guide\n\nRun the tool.\n");
  return crate;
}

// As git writes them: a removed "-- " line is a hunk line that begins "--- ", and a name with a
// space gets a tab after it on the "---" and "+++" lines.
constexpr const char* kDropSqlComment =
    "diff --git a/migrations/001_init.sql b/migrations/001_init.sql\n--- a/migrations/001_init.sql\n"
    "+++ b/migrations/001_init.sql\n@@ -1,2 +1 @@\n--- TODO: add an index on name\n create table users (name text);\n";
constexpr const char* kDropRawStringLine =
    "diff --git a/src/schema.rs b/src/schema.rs\n--- a/src/schema.rs\n+++ b/src/schema.rs\n@@ -1,4 +1,3 @@\n"
    " pub const SCHEMA: &str = r\"\n--- users\n create table users (name text);\n \";\n";
constexpr const char* kEditGuide =
    "diff --git a/docs/User Guide.md b/docs/User Guide.md\n--- a/docs/User Guide.md\t\n+++ b/docs/User Guide.md\t\n"
    "@@ -1,3 +1,3 @@\n # User Guide\n \n-Run the tool.\n+Run the tool with care.\n";
// The same change as a model writes it, without the tabs.
constexpr const char* kEditGuideByModel =
    "diff --git a/docs/User Guide.md b/docs/User Guide.md\n--- a/docs/User Guide.md\n+++ b/docs/User Guide.md\n"
    "@@ -1,3 +1,3 @@\n # User Guide\n \n-Run the tool.\n+Run the tool with care.\n";

// Good diffs from every source pass the path checks: the submitted diff, the worker's repair
// patch with the combined patch made from it, and a CI diagnosis's suggested patch.
TEST(PatchSources, DiffsWhoseLinesLookLikeHeadersOrWhoseNamesHoldSpacesPass) {
  const std::string repair = std::string(kRemoveBroken) + kEditGuideByModel;
  const struct {
    const char* name;
    models::RustAuditEndpointType endpoint;
    std::optional<std::string> submitted;
    std::optional<std::string> worker_patch;
    std::string status;
  } cases[] = {
      {"SQL comment removed", models::RustAuditEndpointType::Audit, kDropSqlComment, std::nullopt, "pass"},
      {"raw string line removed", models::RustAuditEndpointType::Audit, kDropRawStringLine, std::nullopt, "pass"},
      {"name with a space", models::RustAuditEndpointType::Audit, kEditGuide, std::nullopt, "pass"},
      {"worker patch", models::RustAuditEndpointType::AuditRepair, std::nullopt, repair, "patch_ready"},
      {"suggested patch", models::RustAuditEndpointType::CiDiagnose, std::nullopt, kEditGuideByModel, "diagnosed"},
  };
  for (const auto& c : cases) {
    AuditRig rig;
    rig.request.endpoint = c.endpoint;
    const bool broken = c.endpoint == models::RustAuditEndpointType::AuditRepair;
    rig.request.repo_archive_base64 =
        with_awkward_files(broken ? testing::broken_crate() : testing::passing_crate()).base64();
    rig.request.diff = c.submitted;
    rig.request.review.model_policy = RustAuditModelPolicy::SmallOnly;
    rig.request.ci_log = "error: could not compile `audited`";
    rig.request.options.propose_patch = true;
    rig.models.reply(worker_reply("looks fine", c.worker_patch));
    const RustAuditExecutionResult result = rig.complete();
    EXPECT_EQ(result.status, c.status) << c.name << ": " << result.summary;
    EXPECT_TRUE(result.repair_attempts.empty() || result.repair_attempts.back().checks_passed) << c.name;
    if (c.endpoint == models::RustAuditEndpointType::AuditRepair) {
      EXPECT_NE(result.repair_patch.value_or("").find("+Run the tool with care."), std::string::npos) << c.name;
    }
    if (c.endpoint == models::RustAuditEndpointType::CiDiagnose) {
      EXPECT_EQ(result.suggested_patch, c.worker_patch);
    }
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
  rig.models.reply(worker_reply("remove the word", kRemoveBroken));
  const RustAuditExecutionResult result = rig.complete();
  EXPECT_EQ(result.status, "unable_to_repair");
  EXPECT_EQ(result.repair_patch, std::nullopt);
  ASSERT_EQ(result.repair_attempts.size(), 1u);
  EXPECT_TRUE(result.repair_attempts[0].checks_passed);
  EXPECT_EQ(result.repair_attempts[0].failure_mode, std::string("combined_repair_patch_refused: ") + kRefused);
  EXPECT_EQ(result.summary, std::string("Rust checks passed after repair, but the repair patch was refused: ") + kRefused);
  EXPECT_FALSE(result.pipeline.checks_verified_after_repair);
  EXPECT_FALSE(rig.sandboxes_left());
}

// A build script rewrites a source that ".gitattributes" marks binary: git gives that change in
// its binary form, whose added lines no policy can read. Refused as a model's patch would be, the
// repair is not handed back, and the summary says why although the checks passed.
TEST(PatchSources, ACombinedPatchInGitsBinaryFormIsRefused) {
  AuditRig rig;
  rig.request.endpoint = models::RustAuditEndpointType::AuditRepair;
  rig.request.repo_archive_base64 = testing::broken_crate()
                                        .file(".gitattributes", "*.rs binary\n")
                                        .file("src/generated.rs", "// generated\n")
                                        .file("on-check.sh", "echo '// generated again' > src/generated.rs\n")
                                        .base64();
  rig.request.review.model_policy = RustAuditModelPolicy::SmallOnly;
  rig.models.reply(worker_reply("remove the word", kRemoveBroken));
  const RustAuditExecutionResult result = rig.complete();
  constexpr std::string_view kBinary = "Rust patch holds a binary change, which a model's patch may not";
  EXPECT_EQ(result.status, "unable_to_repair");
  EXPECT_EQ(result.repair_patch, std::nullopt);
  ASSERT_EQ(result.repair_attempts.size(), 1u);
  EXPECT_TRUE(result.repair_attempts[0].checks_passed);
  EXPECT_EQ(result.repair_attempts[0].failure_mode, "combined_repair_patch_refused: " + std::string(kBinary));
  EXPECT_EQ(result.summary, "Rust checks passed after repair, but the repair patch was refused: " + std::string(kBinary));
}

}  // namespace
}  // namespace zarn::rust_audit
