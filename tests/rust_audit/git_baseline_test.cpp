/*
 * Runs the sandbox's git side against the real git program: the baseline commit, the combined
 * patch made from later changes, and the applying of patches. A test writes files into the
 * sandbox, takes the baseline, changes the tree or applies a patch, then compares git's output,
 * the error text and the files on disk. The baseline has to come before the changes, since the
 * combined patch is the difference from it. The last tests run git commands with no baseline at
 * all.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "src/async/process_run.hpp"
#include "src/rust_audit/patch_policy.hpp"
#include "tests/rust_audit/sandbox_rig.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/run_async.hpp"

namespace zarn::rust_audit {
namespace {

namespace fs = std::filesystem;
using test_support::error_text;
using test_support::run_async;

// git as the test sees it, outside the sandbox's own settings; in the repository `git_dir` when
// one is given.
std::string git(const fs::path& root, std::vector<std::string> args, const fs::path& git_dir = {}) {
  // The -C option has to stand before the subcommand, so it is put at the front of the caller's
  // arguments.
  args.insert(args.begin(), {"-C", root.string()});
  async::Command command{.program = "git", .args = std::move(args)};
  // The sandbox's repository is kept apart from its files, so git needs both paths: GIT_DIR for
  // the repository and GIT_WORK_TREE for the tree it describes.
  if (!git_dir.empty()) command.environment = {{"GIT_DIR", git_dir.string()}, {"GIT_WORK_TREE", root.string()}};
  // Just standard output is returned. A git failure shows up as missing text, not as git's
  // message.
  return async::run_blocking(std::move(command), {}).stdout_output.bytes;
}

// Wraps the sandbox's asynchronous calls in blocking ones and adds a view of its repository
// through the plain git above, so that a test checks the sandbox's work by other means than the
// sandbox itself.
struct GitRig : testing::SandboxRig {
  std::string git_here(std::vector<std::string> args) const {
    return git(sandbox.root(), std::move(args), sandbox.git_dir());
  }
  std::string tracked() const { return git_here({"ls-files"}); }
  std::string exclude_file() const { return test_support::read_file(sandbox.git_dir() / "info/exclude"); }
  void baseline() { run_async(sandbox.prepare_repair_baseline()); }
  // Empty when nothing differs from the baseline. Passing false leaves Cargo.lock out of the patch
  // even where the baseline tracks it.
  std::optional<std::string> combined(bool include_lockfile_changes = true) {
    return run_async(sandbox.combined_repair_patch(include_lockfile_changes));
  }
  // Turns the outcome into text: "no error" on success, otherwise the message of the error raised,
  // so that tests can compare both with one expression.
  std::string apply(std::string patch) {
    return error_text([&] { run_async(sandbox.apply_patch_unchecked(std::move(patch))); });
  }
};

// With no Cargo.lock in the tree at baseline time, a lockfile that cargo makes later is not part
// of the repair. The exclude file carries that decision over to the combined patch.
TEST(GitBaseline, WithoutLockfileTheLockfileStaysOut) {
  GitRig rig;
  rig.write("Cargo.toml", "[package]\nname = \"x\"\n");
  rig.write("src/lib.rs", "pub fn a() {}\n");
  rig.write("src/old.rs", "old\n");
  rig.write(".env", "SECRET=1\n");
  rig.write("target/debug/out", "build output\n");
  rig.write("*", "a file named star\n");  // a pathspec, were pathspecs not literal
  rig.baseline();
  // Compared as a whole, order included, so a new exclude pattern has to be added here too. The
  // /Cargo.lock entry at the end is the one that depends on the tree.
  EXPECT_EQ(rig.exclude_file(),
            "\n/target/\n/.cargo/\n/.home/\n/.rust-audit.patch\n/.rust-audit-*.patch\n/Cargo.lock\n");
  // .env is missing although no exclude pattern names it, so it is held back when files are chosen
  // for staging. Read as a pattern, the file named * would match .env and bring it in.
  EXPECT_EQ(rig.tracked(), "*\nCargo.toml\nsrc/lib.rs\nsrc/old.rs\n");
  EXPECT_EQ(rig.git_here({"log", "--format=%an <%ae> %s"}),
            "ZARN Rust Audit <rust-audit@zarn-agent.invalid> rust audit repair baseline\n");
  EXPECT_EQ(rig.combined(), std::nullopt);  // nothing changed yet

  // From here on the tree differs from the baseline in every way the patch must show or hide: an
  // edit, a new binary file and a deletion on one side, a new lockfile and a new .env.local on the
  // other.
  rig.write("Cargo.lock", "# made by cargo\n");
  rig.write("src/lib.rs", "pub fn b() {}\n");
  // The explicit length keeps the bytes after the leading NUL; without it the string would end up
  // empty. The NUL makes git treat the file as binary.
  rig.write("src/data.bin", std::string("\0\1\2\3", 4));
  fs::remove(rig.sandbox.root() / "src/old.rs");
  rig.write(".env.local", "SECRET=2\n");
  const auto patch = rig.combined();
  ASSERT_TRUE(patch);
  EXPECT_NE(patch->find("diff --git a/src/lib.rs b/src/lib.rs"), std::string::npos);
  EXPECT_NE(patch->find("+pub fn b() {}"), std::string::npos);
  EXPECT_NE(patch->find("deleted file mode 100644"), std::string::npos);
  EXPECT_NE(patch->find("GIT binary patch"), std::string::npos);
  EXPECT_EQ(patch->find("Cargo.lock"), std::string::npos);
  // The search for .env also covers .env.local, since the one name begins the other.
  EXPECT_EQ(patch->find(".env"), std::string::npos);
  EXPECT_EQ(patch->find("target/"), std::string::npos);
}

TEST(GitBaseline, AShippedLockfileIsTrackedAndManyFilesAreStagedInGroups) {
  GitRig rig;
  rig.write("Cargo.lock", "version = 3\n");
  // 150 sources and the lockfile make the 151 tracked lines expected below. A group lost or cut
  // short while staging would lower that count.
  for (int i = 0; i < 150; ++i) rig.write("src/m" + std::to_string(i) + ".rs", "// " + std::to_string(i) + "\n");
  rig.baseline();
  const std::string tracked = rig.tracked();
  EXPECT_EQ(std::count(tracked.begin(), tracked.end(), '\n'), 151);
  // A lockfile that came with the tree must not be excluded, or its changes would be missing from
  // the patch.
  EXPECT_EQ(rig.exclude_file().find("/Cargo.lock"), std::string::npos);
  rig.write("Cargo.lock", "version = 4\n");
  const auto patch = rig.combined();
  ASSERT_TRUE(patch);
  EXPECT_NE(patch->find("+version = 4"), std::string::npos);
  // Left out on request (cargo's own rewrite), the rest of the change stays.
  rig.write("src/m0.rs", "// changed\n");
  const auto without_lockfile = rig.combined(false);
  ASSERT_TRUE(without_lockfile);
  EXPECT_EQ(without_lockfile->find("Cargo.lock"), std::string::npos) << *without_lockfile;
  EXPECT_NE(without_lockfile->find("+// changed"), std::string::npos);
}

// git ends a binary hunk with a blank line and takes the hunk for corrupt without it: the
// combined patch goes to git, and back to the job, as git printed it.
TEST(GitBaseline, ACombinedPatchEndingInABinaryHunkStaysReadable) {
  GitRig rig;
  rig.write("src/lib.rs", "fn a() {}\n");
  rig.baseline();
  rig.write("src/lib.rs", "fn b() {}\n");
  // The name sorts after src/lib.rs, so the binary hunk is the last thing in the patch, where a
  // trimmed blank line would do the damage.
  rig.write("zz.bin", std::string("\0\1\2\3", 4));
  const auto patch = rig.combined();
  ASSERT_TRUE(patch);
  // Guards the test itself: without a binary hunk the check below would pass and prove nothing.
  ASSERT_NE(patch->find("GIT binary patch"), std::string::npos) << *patch;
  // With Refuse, a patch git cannot read raises an error, so "no error" means that git parsed the
  // final hunk too.
  EXPECT_EQ(error_text([&] {
              run_async(rig.sandbox.check_git_reading(*patch, RustAuditSandbox::UnreadablePatch::Refuse));
            }),
            "no error");
}

// Each setting would leave a trace if it were obeyed: the hook creates a file, noprefix drops a/
// and b/ from the patch headers, gpgsign asks for a signed commit, and GIT_DIR points the
// repository elsewhere.
TEST(GitBaseline, TheOperatorsGitConfigurationAndHooksHaveNoSay) {
  test_support::TempDir home;
  const fs::path hooks = home / "hooks";
  test_support::write_file(hooks / "pre-commit", "#!/bin/sh\ntouch " + (home / "hook-ran").string() + "\n");
  // git skips a hook that is not executable, and the check for hook-ran would then pass for the
  // wrong reason.
  fs::permissions(hooks / "pre-commit", fs::perms::owner_all);
  test_support::write_file(home / ".gitconfig", "[core]\n\thooksPath = " + hooks.string() +
                                                    "\n[diff]\n\tnoprefix = true\n[commit]\n\tgpgsign = true\n");
  // Both variables are set before the rig is built, so the sandbox meets them from its first step
  // on.
  test_support::ScopedEnv scoped_home("HOME", home.path().string());
  test_support::ScopedEnv scoped_dir("GIT_DIR", (home / "elsewhere").string());
  GitRig rig;
  rig.write("src/lib.rs", "a\n");
  rig.baseline();
  EXPECT_FALSE(fs::exists(home / "hook-ran"));
  EXPECT_FALSE(fs::exists(home / "elsewhere"));
  rig.write("src/lib.rs", "b\n");
  const auto patch = rig.combined();
  ASSERT_TRUE(patch);
  // The a/ and b/ prefixes show that diff.noprefix from the home directory had no effect.
  EXPECT_TRUE(patch->starts_with("diff --git a/src/lib.rs b/src/lib.rs")) << *patch;
}

TEST(ApplyPatch, AppliesOrLeavesTheTreeUntouched) {
  GitRig rig;
  rig.write("src/lib.rs", "fn a() {}\n");
  rig.baseline();
  const std::string good =
      "diff --git a/src/lib.rs b/src/lib.rs\n--- a/src/lib.rs\n+++ b/src/lib.rs\n@@ -1 +1 @@\n-fn a() {}\n+fn b() {}\n";
  EXPECT_EQ(rig.apply(good), "no error");
  EXPECT_EQ(test_support::read_file(rig.sandbox.root() / "src/lib.rs"), "fn b() {}\n");
  // The patch is left in the sandbox root exactly as given. The exclude pattern /.rust-audit.patch
  // keeps it from being taken for a change.
  EXPECT_EQ(test_support::read_file(rig.sandbox.root() / ".rust-audit.patch"), good);

  // The same patch again no longer applies: the check fails and nothing changes.
  const std::string failure = rig.apply(good);
  EXPECT_TRUE(failure.starts_with("git apply --check failed: error: patch failed: src/lib.rs:1")) << failure;
  EXPECT_EQ(test_support::read_file(rig.sandbox.root() / "src/lib.rs"), "fn b() {}\n");
  // The patch file itself never enters the combined patch.
  const auto patch = rig.combined();
  ASSERT_TRUE(patch);
  EXPECT_EQ(patch->find(".rust-audit.patch"), std::string::npos);
}

// Patches the path policy must refuse, given to the sandbox without the caller's own check:
// git's reading of the paths, asked before anything is written, refuses them on its own.
TEST(ApplyPatch, GitsOwnReadingOfThePathsIsCheckedFirst) {
  GitRig rig;
  rig.write("src/lib.rs", "fn a() {}\n");
  rig.write("src/old.rs", "fn old() {}\n");
  rig.baseline();
  // Three ways to reach a forbidden path without a plain edit: a copy, a quoted name and a rename.
  // In the quoted name \056 is octal for 46, the dot, so git reads .cargo/config.toml where a
  // search of the raw text would find no such name.
  const std::pair<std::string, std::string> cases[] = {
      {"diff --git a/src/lib.rs b/.env\nsimilarity index 100%\ncopy from src/lib.rs\ncopy to .env\n",
       "Rust patch is not allowed to edit .env"},
      {"diff --git a/src/lib.rs \"b/\\056cargo/config.toml\"\nnew file mode 100644\n--- /dev/null\n"
       "+++ \"b/\\056cargo/config.toml\"\n@@ -0,0 +1 @@\n+[build]\n",
       "Rust patch is not allowed to edit .cargo/config.toml"},
      {"diff --git a/src/old.rs b/target/old.rs\nsimilarity index 100%\nrename from src/old.rs\nrename to target/old.rs\n",
       "Rust patch is not allowed to edit target/old.rs"},
  };
  // All rows share one tree, which works because a refused patch changes nothing. The checks below
  // confirm that.
  for (const auto& [patch, expected] : cases) EXPECT_EQ(rig.apply(patch), expected) << patch;
  EXPECT_FALSE(fs::exists(rig.sandbox.root() / ".env"));
  EXPECT_FALSE(fs::exists(rig.sandbox.root() / ".cargo/config.toml"));
  EXPECT_FALSE(fs::exists(rig.sandbox.root() / "target/old.rs"));
  EXPECT_EQ(test_support::read_file(rig.sandbox.root() / "src/lib.rs"), "fn a() {}\n");

  // A rename between allowed paths passes both readings.
  EXPECT_EQ(rig.apply("diff --git a/src/old.rs b/src/new.rs\nsimilarity index 100%\nrename from src/old.rs\n"
                      "rename to src/new.rs\n"),
            "no error");
  EXPECT_TRUE(fs::exists(rig.sandbox.root() / "src/new.rs"));
}

// Ordinary patches, as git and diff write them and as models do: the path policy reads the same
// files as git, so each applies. None names a file twice or any file git would not touch.
TEST(ApplyPatch, ThePolicyReadsTheFilesGitReads) {
  // Written afresh for each case. The contents match the removed and context lines of the patches
  // below, so an edit here can stop a patch from applying.
  const std::map<std::string, std::string> tree = {
      {"migrations/001_init.sql", "-- TODO: add an index on name\ncreate table users (name text);\n"},
      {"docs/notes.md", "# Notes\n"},
      {"docs/User Guide.md", "# User Guide\n\nRun the tool.\n"},
      {"README.md", "readme\n"},
      {"src/lib.rs", "fn a() {}\n"},
      {"src/old name.rs", "fn old() {}\n"},
      {"src/caf\xC3\xA9.rs", "fn cafe() {}\n"},
  };
  // Shared by the cases that differ just in how they name the file. The second context line is a
  // single space, which stands for the blank line of the guide.
  const std::string guide_hunk = "@@ -1,3 +1,3 @@\n # User Guide\n \n-Run the tool.\n+Run the tool with care.\n";
  const struct {
    const char* name;
    std::string patch;
    std::string changed;  // a file the patch leaves different
  } cases[] = {
      {"removed line that reads \"-- \"",
       "diff --git a/migrations/001_init.sql b/migrations/001_init.sql\n--- a/migrations/001_init.sql\n"
       "+++ b/migrations/001_init.sql\n@@ -1,2 +1 @@\n--- TODO: add an index on name\n create table users (name text);\n",
       "migrations/001_init.sql"},
      {"added line that reads \"++ \"",
       "diff --git a/docs/notes.md b/docs/notes.md\n--- a/docs/notes.md\n+++ b/docs/notes.md\n@@ -1 +1,2 @@\n # Notes\n"
       "+++ counter\n",
       "docs/notes.md"},
      {"name with a space, as git writes it",
       "diff --git a/docs/User Guide.md b/docs/User Guide.md\n--- a/docs/User Guide.md\t\n+++ b/docs/User Guide.md\t\n" +
           guide_hunk,
       "docs/User Guide.md"},
      {"name with a space, as a model writes it",
       "--- a/docs/User Guide.md\n+++ b/docs/User Guide.md\n" + guide_hunk, "docs/User Guide.md"},
      {"time stamps after a tab and after a space",
       "--- a/docs/User Guide.md\t2024-01-01 10:00:00.000000000 +0000\n"
       "+++ b/docs/User Guide.md 2024-01-02 11:00:00 +0100\n" + guide_hunk,
       "docs/User Guide.md"},
      {"bare names", "--- README.md\n+++ README.md\n@@ -1 +1 @@\n-readme\n+read me\n", "README.md"},
      {"other prefixes than a/ and b/", "--- orig/src/lib.rs\n+++ new/src/lib.rs\n@@ -1 +1 @@\n-fn a() {}\n+fn c() {}\n",
       "src/lib.rs"},
      {"quoted name",
       "diff --git \"a/src/caf\\303\\251.rs\" \"b/src/caf\\303\\251.rs\"\n--- \"a/src/caf\\303\\251.rs\"\n"
       "+++ \"b/src/caf\\303\\251.rs\"\n@@ -1 +1 @@\n-fn cafe() {}\n+fn caf() {}\n",
       "src/caf\xC3\xA9.rs"},
      {"rename of a name with a space",
       "diff --git a/src/old name.rs b/src/new name.rs\nsimilarity index 100%\nrename from src/old name.rs\n"
       "rename to src/new name.rs\n",
       "src/new name.rs"},
      {"mode change of a name with a space",
       "diff --git a/docs/User Guide.md b/docs/User Guide.md\nold mode 100644\nnew mode 100755\n", "docs/User Guide.md"},
      {"empty file created under a name with a space",
       "diff --git a/docs/new page.md b/docs/new page.md\nnew file mode 100644\nindex 0000000..e69de29\n",
       "docs/new page.md"},
  };
  for (const auto& c : cases) {
    // A new sandbox per case, since several cases change the same file and would otherwise fail on
    // each other's results.
    GitRig rig;
    for (const auto& [file, content] : tree) rig.write(file, content);
    rig.baseline();
    // The policy's own reading is asked first and on its own, so a failure shows whether the
    // policy or the sandbox turned the patch down.
    EXPECT_EQ(error_text([&] { validate_rust_patch_paths(c.patch); }), "no error") << c.name;
    EXPECT_EQ(rig.apply(c.patch), "no error") << c.name;
    // It took effect: a file it makes is there, one it edits differs, one it re-modes is executable.
    const fs::path file = rig.sandbox.root() / c.changed;
    // Not found for the rename target and the newly created file; for those, being on disk is
    // proof enough.
    const auto before = tree.find(c.changed);
    const bool executable = (fs::status(file).permissions() & fs::perms::owner_exec) != fs::perms::none;
    // A patch can report success and still do nothing, so one effect has to be visible. The mode
    // change leaves the content as it was and is recognised by the owner's execute bit alone.
    EXPECT_TRUE(fs::exists(file) && (before == tree.end() || test_support::read_file(file) != before->second || executable))
        << c.name;
  }
}

// Links given to the sandbox without the caller's own check: git's summary of the patch, read
// before anything is written, refuses every spelling of a link or gitlink mode by itself.
TEST(ApplyPatch, GitsOwnReadingOfTheModesIsCheckedFirst) {
  GitRig rig;
  rig.write("src/lib.rs", "fn a() {}\n");
  rig.baseline();
  // Read as octal numbers, the forms with a leading zero, space or plus sign all equal 120000, the
  // link mode, and 1120000 carries the same digits below an extra one. Comparing the text with
  // "120000" would miss some of them. 160000 is the gitlink mode and gets the same message.
  for (const char* mode : {"120000", "0120000", " 120000", "+120000", "1120000", "160000"}) {
    const std::string patch = std::string("diff --git a/src/link.rs b/src/link.rs\nnew file mode ") + mode +
                              "\nindex 0000000..1111111\n--- /dev/null\n+++ b/src/link.rs\n@@ -0,0 +1 @@\n"
                              "+/etc/passwd\n\\ No newline at end of file\n";
    EXPECT_EQ(rig.apply(patch), "Rust patch contains symlink file modes, which are not allowed") << mode;
    std::error_code ec;
    // symlink_status looks at the link itself. A plain exists would follow it and report a
    // dangling link as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(rig.sandbox.root() / "src/link.rs", ec))) << mode;
  }
}

// git's own check runs first, so a patch git cannot read fails with its check's text.
TEST(ApplyPatch, ACorruptPatchFailsGitsCheck) {
  GitRig rig;
  rig.write("src/lib.rs", "fn a() {}\n");
  rig.baseline();
  const std::string failure =
      rig.apply("diff --git a/src/lib.rs b/src/lib.rs\n--- a/src/lib.rs\n+++ b/src/lib.rs\n@@ -1,5 +1,5 @@\n garbage\n");
  // The hunk header promises five lines and one follows. The text after this prefix is git's own
  // and is not pinned.
  EXPECT_TRUE(failure.starts_with("git apply --check failed: error: corrupt patch at line")) << failure;
}

TEST(GitCommands, FailuresNameTheCommandAndGitsOutput) {
  GitRig rig;
  // No baseline was taken, so there is no repository for git log to read.
  const std::string failure = error_text([&] { run_async(rig.sandbox.run_git_args({"log"})); });
  EXPECT_TRUE(failure.starts_with("git log failed: fatal: not a git repository")) << failure;
}

// A work root inside someone's checkout: git must not take the sandbox for part of it.
TEST(GitCommands, SeeNoRepositoryAboveTheSandbox) {
  test_support::PrivateTempDir checkout;
  ASSERT_TRUE(git(checkout.path(), {"init", "-q"}).empty());
  // Puts the sandbox below the checkout created above, where git's usual search through the parent
  // directories would find that repository.
  testing::SandboxRig rig({{"ZARN_RUST_AUDIT_WORK_ROOT", (checkout / "audits").string()}});
  rig.write("src/lib.rs", "fn a() {}\n");
  EXPECT_EQ(error_text([&] {
              run_async(rig.sandbox.apply_patch_unchecked(
                  "diff --git a/src/lib.rs b/src/lib.rs\n--- a/src/lib.rs\n+++ b/src/lib.rs\n@@ -1 +1 @@\n"
                  "-fn a() {}\n+fn b() {}\n"));
            }),
            "no error");
  // Reading the file matters here: inside a subdirectory of a repository, git apply skips paths
  // outside that directory without failing, so "no error" alone would not show that the patch took
  // effect.
  EXPECT_EQ(test_support::read_file(rig.sandbox.root() / "src/lib.rs"), "fn b() {}\n");
  // If git found the outer checkout, status would succeed and there would be no error text.
  const std::string failure = error_text([&] { run_async(rig.sandbox.run_git_args({"status"})); });
  EXPECT_TRUE(failure.starts_with("git status failed: fatal: not a git repository")) << failure;
}

}  // namespace
}  // namespace zarn::rust_audit
