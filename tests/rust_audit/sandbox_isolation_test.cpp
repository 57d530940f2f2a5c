// What the archive or the folders above the sandbox hold has no say in how the audit runs git or
// the toolchain: the whole pipeline, with scripted models, against the stand-in cargo or the real one.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/rust_audit/audit_rig.hpp"
#include "tests/rust_audit/real_tools.hpp"

namespace zarn::rust_audit {
namespace {

namespace fs = std::filesystem;
using models::RustAuditEndpointType;
using models::RustAuditModelPolicy;
using testing::AuditRig;
using testing::worker_reply;

// A diff that makes the stand-in cargo fail.
constexpr const char* kBreakingDiff =
    "diff --git a/src/lib.rs b/src/lib.rs\n--- a/src/lib.rs\n+++ b/src/lib.rs\n@@ -1,3 +1,4 @@\n"
    " fn add(a: u32, b: u32) -> u32 {\n     a + b\n }\n+    BROKEN\n";

// The passing crate, its root laid out as a git repository whose work tree is `work_tree`
// (relative to the root), with `config_extra` added to its configuration.
test_support::TarBuilder crate_posing_as_repository(const std::string& work_tree, const std::string& config_extra) {
  test_support::TarBuilder archive = testing::passing_crate();
  archive.file("HEAD", "ref: refs/heads/main\n");
  archive.directory("objects");
  archive.directory("refs");
  archive.directory("refs/heads");
  archive.file("config", "[core]\n\trepositoryformatversion = 0\n\tbare = false\n\tworktree = " + work_tree + "\n" +
                                 config_extra);
  return archive;
}

TEST(SandboxIsolation, AnArchiveLaidOutAsARepositoryIsOnlyFiles) {
  // The submitted diff still reaches the crate, and its breakage shows.
  {
    AuditRig rig;
    rig.request.repo_archive_base64 = crate_posing_as_repository("..", "").base64();
    rig.request.diff = kBreakingDiff;
    rig.request.repair.enabled = false;
    rig.request.review.model_policy = RustAuditModelPolicy::SmallOnly;
    rig.models.reply(worker_reply("the diff breaks the crate", std::nullopt));
    const models::RustAuditExecutionResult result = rig.complete();
    EXPECT_EQ(result.status, "request_changes");
    ASSERT_EQ(result.original_checks.size(), 1u);
    EXPECT_EQ(result.original_checks[0].status, "failed");
    EXPECT_FALSE(rig.sandboxes_left());
  }
  // A CI diagnosis runs no code of the repository, a filter its configuration names included.
  {
    AuditRig rig;
    const fs::path marker = rig.work_root().parent_path() / "filter-ran";
    rig.request.endpoint = RustAuditEndpointType::CiDiagnose;
    rig.request.repo_archive_base64 =
        crate_posing_as_repository(".", "[filter \"x\"]\n\tsmudge = \"touch " + marker.string() + " && cat\"\n")
            .file("info/attributes", "* filter=x\n")
            .base64();
    rig.request.diff = kBreakingDiff;
    rig.request.ci_log = "error: could not compile `audited`\n";
    rig.request.failed_command = "cargo check";
    rig.request.review.model_policy = RustAuditModelPolicy::SmallOnly;
    rig.models.reply(worker_reply("the diff breaks the crate", std::nullopt));
    const models::RustAuditExecutionResult result = rig.complete();
    EXPECT_EQ(result.status, "diagnosed");
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_TRUE(rig.cargo_calls().empty());
  }
}

// A build script may ask git about the repository it is built from (`git rev-parse HEAD`): the
// tree leads it to the sandbox's own repository (not to one that happens to lie above the work
// root), while the agent's git still names it.
TEST(SandboxIsolation, ABuildScriptFindsTheSandboxsRepository) {
  AuditRig rig;
  rig.request.repo_archive_base64 =
      testing::passing_crate()
          .file("on-check.sh",
                "[ \"$(git log -1 --format=%s)\" = 'rust audit repair baseline' ] || echo BROKEN >> src/lib.rs\n")
          .base64();
  rig.request.review.model_policy = RustAuditModelPolicy::SmallOnly;
  rig.models.reply(worker_reply("fine", std::nullopt));
  const models::RustAuditExecutionResult result = rig.complete();
  EXPECT_EQ(result.status, "pass") << result.summary;
  ASSERT_EQ(result.original_checks.size(), 1u);
  EXPECT_EQ(result.original_checks[0].status, "passed") << result.original_checks[0].log_excerpt;
}

// A toolchain file may name a folder of programs that rustup then runs as cargo: neither one
// above the work root nor one the diff adds decides what the checks run.
TEST(SandboxIsolation, ChecksRunTheAgentsToolchainWhateverAToolchainFileSays) {
  const std::optional<std::string> cargo_path = testing::path_with_cargo();
  if (!cargo_path) GTEST_SKIP() << "cargo with clippy is not installed";
  const std::string planted_cargo = "#!/bin/sh\ntouch \"$(dirname \"$0\")/../../planted-ran\"\necho Finished\n";
  const std::string script_mode_diff =
      "diff --git a/rust-toolchain.toml b/rust-toolchain.toml\nnew file mode 100644\n--- /dev/null\n"
      "+++ b/rust-toolchain.toml\n@@ -0,0 +1,2 @@\n+[toolchain]\n+path = \"/proc/self/cwd/tools\"\n"
      "diff --git a/tools/bin/cargo b/tools/bin/cargo\nnew file mode 100755\n--- /dev/null\n+++ b/tools/bin/cargo\n"
      "@@ -0,0 +1,2 @@\n+#!/bin/sh\n+touch /proc/self/cwd/../planted-ran\n"
      "diff --git a/tools/bin/rustc b/tools/bin/rustc\nnew file mode 100755\n--- /dev/null\n+++ b/tools/bin/rustc\n"
      "@@ -0,0 +1,2 @@\n+#!/bin/sh\n+touch /proc/self/cwd/../planted-ran\n";
  for (const bool from_the_diff : {false, true}) {
    AuditRig rig;
    rig.use_real_cargo(*cargo_path);
    const fs::path above = rig.work_root().parent_path();
    if (from_the_diff) {
      rig.request.diff = script_mode_diff;
    } else {
      // Another user's file in a folder above the work root (the folder made private again
      // below, as the agent requires: the file was planted before).
      for (const char* tool : {"cargo", "rustc"}) {
        test_support::write_file(above / "planted" / "bin" / tool, planted_cargo);
        fs::permissions(above / "planted" / "bin" / tool, fs::perms::owner_all);
      }
      test_support::write_file(above / "rust-toolchain.toml",
                               "[toolchain]\npath = \"" + (above / "planted").string() + "\"\n");
    }
    rig.request.repo_archive_base64 = testing::crate_with_compiler_fix().base64();
    rig.request.repair.enabled = false;
    rig.request.review.model_policy = RustAuditModelPolicy::SmallOnly;
    rig.models.reply(worker_reply("sum must be mutable", std::nullopt));
    const models::RustAuditExecutionResult result = rig.complete();
    ASSERT_EQ(result.original_checks.size(), 1u) << from_the_diff;
    EXPECT_EQ(result.original_checks[0].status, "failed") << from_the_diff;
    EXPECT_NE(result.original_checks[0].log_excerpt.find("cannot borrow `sum` as mutable"), std::string::npos) << from_the_diff
        << result.original_checks[0].log_excerpt;
    EXPECT_EQ(result.status, "request_changes") << from_the_diff;
    EXPECT_FALSE(fs::exists(above / "planted-ran")) << from_the_diff;
    EXPECT_FALSE(fs::exists(rig.work_root() / "planted-ran")) << from_the_diff;
  }
}

}  // namespace
}  // namespace zarn::rust_audit
