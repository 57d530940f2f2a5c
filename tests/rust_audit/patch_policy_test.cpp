#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text/text.hpp"
#include "src/rust_audit/dependency_report.hpp"
#include "src/rust_audit/patch_paths.hpp"
#include "src/rust_audit/patch_policy.hpp"
#include "src/rust_audit/patch_reading.hpp"
#include "tests/support/error_text.hpp"

namespace zarn::rust_audit {
namespace {

using test_support::error_text;
using namespace std::string_literals;

std::string sanitized_or_error(std::string_view path) {
  std::string out;
  const std::string error = error_text([&] { out = sanitize_rust_archive_path(path); });
  return error == "no error" ? out : error;
}

TEST(SanitizeRustArchivePath, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"./src/lib.rs", "src/lib.rs"},
      {"src//lib.rs/", "src/lib.rs"},
      {"a/./b", "a/b"},
      {"/etc/passwd", "repo archive contains unsafe path /etc/passwd"},
      {"a/../b", "repo archive contains unsafe path a/../b"},
      {"..", "repo archive contains unsafe path .."},
      {".", "repo archive contains empty path"},
      {"./", "repo archive contains empty path"},
      {"src/\xff.rs", "repo archive contains a non-UTF-8 path"},
      // No file name holds a NUL: the rest of the name would be cut off on its way to the system.
      {"src/.env\0.rs"s, "repo archive contains unsafe path src/.env\0.rs"s},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(sanitized_or_error(path), expected) << path;
}

TEST(RustPatchPathIsAllowed, DeniedDirectoriesAndFileNames) {
  for (const char* denied :
       {"src/target/x.rs", "Target/debug/x", ".git/config", "web/node_modules/a.js", ".cargo/config.toml",
        ".home/.bashrc", "dist", "config/.env.production", ".env", "keys/server.PEM", "deploy/ID_RSA",
        ".rust-audit-3.patch", ".rust-audit.patch", "a/credentials", "x/secrets.toml", "cert.p12", "a.key",
        // What git takes for ".git" on NTFS (short name, trailing dots and spaces, a data stream,
        // also between backslashes) or HFS+ (ignorable characters).
        "sub/git~1/x.rs", "sub/GIT~1../x", "sub/.git./x.rs", "sub/.GIT /x", "a/.git::$INDEX_ALLOCATION/x",
        "a\\.git/x", "a/.g\u200Cit/x", "a/\uFEFF.git/x"}) {
    EXPECT_FALSE(rust_patch_path_is_allowed(denied)) << denied;
  }
  for (const char* allowed : {"src/targets.rs", "envfile", "my.key.txt", "x.pemx", "src/lib.rs", "Cargo.lock",
                              ".github/workflows/ci.yml", "docs/build.md", ".gitignore", ".gitattributes",
                              "git~2/x.rs", "git~1x/y", ".git.x/y", "a\\b.rs"}) {
    EXPECT_TRUE(rust_patch_path_is_allowed(allowed)) << allowed;
  }
  EXPECT_FALSE(rust_patch_path_is_allowed(""));
  EXPECT_FALSE(rust_patch_path_is_allowed("./"));
}

// The names `git apply --numstat --summary` gives each patch's files, and where git would refuse the
// patch or pass a header by, the names the reading keeps to be checked.
TEST(ReadPatchFiles, NamesAsGitReadsThem) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"diff --git a/src/a.rs b/src/a.rs\n--- a/src/a.rs\n+++ b/src/a.rs\n@@ -1 +1 @@\n-a\n+b\n", {"src/a.rs"}},
      {"--- /dev/null\n+++ b/src/new.rs\t2024-01-01 10:00:00\n", {"src/new.rs"}},
      {"--- \"a/src/x.rs\"\r\n+++ \"b/src/x.rs\"\r\n", {"src/x.rs"}},
      {"--- a/src/a.rs\n+++ \"b/\\056cargo/config.toml\"\n", {".cargo/config.toml"}},
      {"diff --git \"a/we\\tird x.rs\" \"b/we\\tird x.rs\"\nnew file mode 100644\n", {"we\tird x.rs"}},
      {"diff --git a/old.rs b/new.rs\nrename from old.rs\nrename to new.rs\n", {"old.rs", "new.rs"}},
      {"diff --git a/a b/b\ncopy from a.rs\ncopy to b x.rs\n", {"a.rs", "b x.rs"}},
      // Unquoted names with spaces: on the "diff --git" line the name that shows up twice, on
      // the others up to a tab or a time stamp.
      {"diff --git a/docs/User Guide.md b/docs/User Guide.md\nold mode 100644\nnew mode 100755\n",
       {"docs/User Guide.md"}},
      {"--- a/docs/User Guide.md\t\n+++ b/docs/User Guide.md 2024-01-02 11:00:00 +0100\n", {"docs/User Guide.md"}},
      // Hunk lines are content, however they begin; a hunk whose counts run out ends where they do.
      {"--- a/q.sql\n+++ b/q.sql\n@@ -1,2 +1,2 @@\n--- a/.env\n+++ b/.env\n x\n", {"q.sql"}},
      {"--- a/q.sql\n+++ b/q.sql\n@@ -1 +1 @@\n-x\n+y\n--- a/.env\n+++ b/.env\n", {"q.sql", ".env"}},
      // A hunk whose lines do not add up (git refuses the patch): its lines are read for headers.
      {"--- a/q.sql\n+++ b/q.sql\n@@ -1,3 +1,3 @@\n--- a/.env\n+++ b/.env\n", {"q.sql", ".env"}},
      // Bare names settle that git strips no directory, for the rest of the patch too.
      {"--- README\n+++ README\n@@ -1 +1 @@\n-a\n+b\n--- a/src/x.rs\n+++ b/src/x.rs\n", {"README", "b/src/x.rs"}},
      // A header line that contradicts the file's name (git refuses the patch) adds its name.
      {"diff --git a/src/a.rs b/src/a.rs\n--- a/src/a.rs\n+++ b/src/a.rs\n--- a/.env\n", {"src/a.rs", ".env"}},
      // A "diff --git" line with differing names names nothing by itself; a lone "+++" is no header.
      {"diff --git a/x b/y\nold mode 100644\nnew mode 100755\n", {}},
      {"+++ b/src/a.rs\n", {}},
  };
  for (const auto& [patch, names] : cases) EXPECT_EQ(patch_file_names(read_patch_files(patch)), names) << patch;

  // Renames and copies, with the name on each side.
  const auto files = read_patch_files(
      "diff --git a/a b/b\nrename from x y.rs\nrename to z.rs\n@@ -1 +1 @@\n-a\n+b\n--- /dev/null\n+++ b/n.rs\n");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], (PatchFile{.old_name = "x y.rs", .new_name = "z.rs", .kind = PatchFileKind::Rename}));
  EXPECT_EQ(files[1], (PatchFile{.old_name = std::nullopt, .new_name = "n.rs"}));
}

TEST(ParseCQuoted, EscapesAndMalformedQuotes) {
  const auto parsed = parse_c_quoted("\"a\\\\b\\\"c\\n\\303\\251\" rest");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->first, "a\\b\"c\n\xC3\xA9");
  EXPECT_EQ(parsed->second, 19u);
  for (const char* bad : {"\"unterminated", "\"bad \\q\"", "\"\\49\"", "\"\\4\"", "plain"}) {
    EXPECT_FALSE(parse_c_quoted(bad)) << bad;
  }
}

TEST(ValidateRustPatchPaths, RefusesWhatThePolicyDenies) {
  const std::pair<std::string_view, std::string> cases[] = {
      {"diff --git a/src/a.rs b/src/a.rs\n--- a/src/a.rs\n+++ b/src/a.rs\n", "no error"},
      {"@@ -1 +1 @@\n-a\n+b\n", "Rust patch does not contain any file paths"},
      {"diff --git a/x b/x\nnew file mode 120000\n", "Rust patch contains symlink file modes, which are not allowed"},
      {"diff --git a/src/a.rs b/.env\nsimilarity index 100%\ncopy from src/a.rs\ncopy to .env\n",
       "Rust patch is not allowed to edit .env"},
      {"diff --git a/src/a.rs b/src/b.rs\nsimilarity index 100%\ncopy from src/a.rs\ncopy to .env\n",
       "Rust patch is not allowed to edit .env"},
      {"diff --git a/src/a.rs b/src/b.rs\nrename from src/a.rs\nrename to target/debug/a.rs\n",
       "Rust patch is not allowed to edit target/debug/a.rs"},
      {"--- a/src/a.rs\n+++ \"b/\\056cargo/config.toml\"\n", "Rust patch is not allowed to edit .cargo/config.toml"},
      {"--- a/../outside.rs\n+++ b/../outside.rs\n", "repo archive contains unsafe path ../outside.rs"},
  };
  for (const auto& [patch, expected] : cases) {
    EXPECT_EQ(error_text([&] { validate_rust_patch_paths(patch); }), expected) << patch;
  }
}

// git reads a mode line's number as strtoul does: white space, one sign, any number of octal
// digits, cut to 32 bits, whatever follows. Every spelling below makes git write a symbolic link
// or a gitlink (git 2.39 writes the link for 1120000 too, its type bits being those of a link).
constexpr const char* kLinkModeLines[] = {
    "new file mode 120000",       "new file mode 0120000",    "new file mode  120000", "new file mode +120000",
    "new file mode 1120000",      "new file mode 000120000",  "new file mode 120000 x", "new file mode \t120000",
    "new file mode 160000",       "new file mode 0",          "new file mode -120000",  "old mode 120000",
    "new mode 0120000",           "deleted file mode 160000", "  new file mode 120000", "index 0000000..1111111 120000",
};

TEST(ValidateRustPatchPaths, EveryLinkOrGitlinkModeIsRefusedHoweverItIsSpelled) {
  const models::RustAuditRepairOptions options;
  for (const char* mode_line : kLinkModeLines) {
    const std::string patch = std::string("diff --git a/src/l.rs b/src/l.rs\n") + mode_line +
                              "\n--- /dev/null\n+++ b/src/l.rs\n@@ -0,0 +1 @@\n+../../../etc/passwd\n";
    EXPECT_EQ(error_text([&] { validate_rust_patch_paths(patch); }),
              "Rust patch contains symlink file modes, which are not allowed")
        << mode_line;
    EXPECT_EQ(error_text([&] { validate_rust_suggested_patch(patch, options); }),
              "Rust patch contains symlink file modes, which are not allowed")
        << mode_line;
  }
  // Regular files keep their modes; a mode line without a number is git's own error to report.
  for (const char* mode_line : {"new file mode 100644", "new file mode 0100755", "old mode 100644\nnew mode 100755",
                                "new file mode ", "index 0000000..1111111 100644", "index 0000000..1111111"}) {
    const std::string patch = std::string("diff --git a/src/l.rs b/src/l.rs\n") + mode_line + "\n";
    EXPECT_EQ(error_text([&] { validate_rust_patch_paths(patch); }), "no error") << mode_line;
  }
}

TEST(ReadGitMode, OctalAsStrtoulReadsIt) {
  EXPECT_EQ(read_git_mode("100644"), 0100644u);
  EXPECT_EQ(read_git_mode(" \t+0120000\r"), 0120000u);
  EXPECT_EQ(read_git_mode("1120000"), 01120000u);
  EXPECT_EQ(read_git_mode("-120000"), 037777660000u);  // negated, then cut to 32 bits
  EXPECT_EQ(read_git_mode("777777777777777777777777"), 037777777777u);  // saturated
  EXPECT_EQ(read_git_mode("12x"), 012u);
  EXPECT_EQ(read_git_mode(""), std::nullopt);
  EXPECT_EQ(read_git_mode("+"), std::nullopt);
  EXPECT_EQ(read_git_mode("9"), std::nullopt);
  EXPECT_TRUE(git_mode_makes_link(0120000));
  EXPECT_TRUE(git_mode_makes_link(0160000));
  EXPECT_TRUE(git_mode_makes_link(0));
  EXPECT_TRUE(git_mode_makes_link(037777660000u));
  EXPECT_FALSE(git_mode_makes_link(0100644));
  EXPECT_FALSE(git_mode_makes_link(0100755));
  EXPECT_FALSE(git_mode_makes_link(040000));
}

TEST(ValidateRustRepairPatchPolicy, DependenciesAndPublicApi) {
  const models::RustAuditRepairOptions strict;
  const auto check = [&](std::string_view patch, const models::RustAuditRepairOptions& options) {
    return error_text([&] { validate_rust_repair_patch_policy(patch, options); });
  };
  const std::string manifest = "--- a/Cargo.toml\n+++ b/Cargo.toml\n+serde = \"1\"\n";
  EXPECT_EQ(check(manifest, strict), "repair patch modifies Cargo dependency files but allow_new_dependencies=false");
  for (const char* public_line : {"+    pub fn new() {}", "+pub(crate) fn helper() {}", "++ pub struct X;"}) {
    const std::string patch = std::string("--- a/src/a.rs\n+++ b/src/a.rs\n") + public_line + "\n";
    EXPECT_EQ(check(patch, strict), "repair patch changes public Rust API but allow_public_api_changes=false")
        << public_line;
  }
  for (const char* private_line : {"+pub(super) fn x() {}", "+fn x() {}", "-pub fn gone() {}", " pub fn kept() {}"}) {
    const std::string patch = std::string("--- a/src/a.rs\n+++ b/src/a.rs\n") + private_line + "\n";
    EXPECT_EQ(check(patch, strict), "no error") << private_line;
  }
  const models::RustAuditRepairOptions open{.allow_public_api_changes = true, .allow_new_dependencies = true};
  EXPECT_EQ(check(manifest + "+pub struct Added;\n", open), "no error");
}

TEST(ValidateRustSuggestedPatch, MustBeAUnifiedDiff) {
  const models::RustAuditRepairOptions options;
  EXPECT_EQ(error_text([&] { validate_rust_suggested_patch("\n\n--- a/src/a.rs\n+++ b/src/a.rs\n", options); }),
            "no error");
  EXPECT_EQ(error_text([&] { validate_rust_suggested_patch("@@ -1 +1 @@\n--- a/src/a.rs\n", options); }),
            "suggested patch is not a unified diff");
  EXPECT_EQ(error_text([&] { validate_rust_suggested_patch("diff --git a/.env b/.env\n", options); }),
            "Rust patch is not allowed to edit .env");
}

// git's binary form carries no "+" lines for the repair policy to read: a model may not use it.
TEST(ValidateRustModelPatch, GitsBinaryFormIsRefused) {
  const models::RustAuditRepairOptions options;
  const std::string binary =
      "diff --git a/src/lib.rs b/src/lib.rs\nindex 1111111..2222222 100644\nGIT binary patch\nliteral 5\n"
      "McmZQzU|?e-000310RR91\n\nliteral 0\nHcmV?d00001\n\n";
  for (const auto& patch : {binary, "\n" + binary}) {
    EXPECT_EQ(error_text([&] { validate_rust_model_patch(patch, options); }),
              "Rust patch holds a binary change, which a model's patch may not");
    EXPECT_EQ(error_text([&] { validate_rust_suggested_patch(patch, options); }),
              "Rust patch holds a binary change, which a model's patch may not");
  }
  // The same words inside a text hunk are no binary form.
  EXPECT_EQ(error_text([&] {
              validate_rust_model_patch("--- a/src/a.rs\n+++ b/src/a.rs\n@@ -1 +1 @@\n-a\n+// GIT binary patch\n", options);
            }),
            "no error");
}

TEST(CheckGitPatchPaths, GitsReadingMustMatchThePolicys) {
  const std::string rename =
      "diff --git a/src/old.rs b/src/new.rs\nsimilarity index 100%\nrename from src/old.rs\nrename to src/new.rs\n";
  EXPECT_EQ(error_text([&] {
              check_git_patch_paths(rename, "0\t0\tsrc/new.rs\0 rename src/{old.rs => new.rs} (100%)\n"s);
            }),
            "no error");
  // A path git writes that the policy never read, or denies.
  EXPECT_EQ(error_text([&] { check_git_patch_paths(rename, "1\t0\tsrc/other.rs\0"s); }),
            "git reads a path from the Rust patch that the policy did not: src/other.rs");
  EXPECT_EQ(error_text([&] { check_git_patch_paths(rename, "1\t0\t.cargo/config.toml\0"s); }),
            "Rust patch is not allowed to edit .cargo/config.toml");
  // A rename whose source is not the one the patch declares, and summary lines not understood.
  EXPECT_EQ(error_text([&] {
              check_git_patch_paths(rename, "0\t0\tsrc/new.rs\0 rename {.env => src/new.rs} (100%)\n"s);
            }),
            "git reads a path from the Rust patch that the policy did not:  rename {.env => src/new.rs} (100%)");
  EXPECT_EQ(error_text([&] { check_git_patch_paths(rename, "something else\n"); }),
            "git reads a path from the Rust patch that the policy did not: something else");
  EXPECT_EQ(error_text([&] { check_git_patch_paths(rename, "1\t0\tno-terminator"); }),
            "git reads a path from the Rust patch that the policy did not: 1\t0\tno-terminator");
}

// git skips the files of a patch that lie outside the work tree it found: a patch that git
// would not apply whole is read against some other tree than the sandbox.
TEST(CheckGitPatchPaths, APathGitLeavesOutIsRefused) {
  const std::string two_files =
      "diff --git a/src/a.rs b/src/a.rs\n--- a/src/a.rs\n+++ b/src/a.rs\n@@ -1 +1 @@\n-a\n+b\n"
      "diff --git a/src/b.rs b/src/b.rs\n--- a/src/b.rs\n+++ b/src/b.rs\n@@ -1 +1 @@\n-a\n+b\n";
  const std::string rename =
      "diff --git a/src/old.rs b/src/new.rs\nsimilarity index 100%\nrename from src/old.rs\nrename to src/new.rs\n";
  const struct {
    std::string patch;
    std::string listing;
    std::string error;
  } cases[] = {
      {two_files, "1\t1\tsrc/a.rs\0"s, "git leaves out a path that the Rust patch names: src/b.rs"},
      {two_files, "", "git leaves out a path that the Rust patch names: src/a.rs"},
      {rename, "", "git leaves out a path that the Rust patch names: src/old.rs"},
      {two_files, "1\t1\tsrc/a.rs\0" "1\t1\tsrc/b.rs\0"s, "no error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text([&] { check_git_patch_paths(c.patch, c.listing); }), c.error) << c.listing;
  }
}

TEST(CheckGitPatchPaths, LinkModesInGitsSummaryAreRefused) {
  const std::string create = "diff --git a/src/l.rs b/src/l.rs\nnew file mode 100644\n--- /dev/null\n+++ b/src/l.rs\n";
  const std::string change = "diff --git a/src/a.rs b/src/a.rs\nold mode 100644\nnew mode 100755\n";
  const std::string rename =
      "diff --git a/src/old.rs b/src/new.rs\nsimilarity index 100%\nrename from src/old.rs\nrename to src/new.rs\n";
  const std::pair<std::string, std::string> refused[] = {
      {create, "1\t0\tsrc/l.rs\0 create mode 120000 src/l.rs\n"s},
      {create, "1\t0\tsrc/l.rs\0 create mode 1120000 src/l.rs\n"s},
      {create, "1\t0\tsrc/l.rs\0 create mode 160000 src/l.rs\n"s},
      {create, "0\t0\tsrc/l.rs\0 delete mode 120000 src/l.rs\n"s},
      {change, "0\t0\tsrc/a.rs\0 mode change 100644 => 120000 src/a.rs\n"s},
      {change, "0\t0\tsrc/a.rs\0 mode change 120000 => 100644 src/a.rs\n"s},
      {rename, "0\t0\tsrc/new.rs\0 rename src/{old.rs => new.rs} (100%)\n mode change 100644 => 120000\n"s},
  };
  for (const auto& [patch, listing] : refused) {
    EXPECT_EQ(error_text([&] { check_git_patch_paths(patch, listing); }),
              "Rust patch contains symlink file modes, which are not allowed")
        << listing;
  }
  EXPECT_EQ(error_text([&] { check_git_patch_paths(create, "1\t0\tsrc/l.rs\0 create mode 100644 src/l.rs\n"s); }),
            "no error");
  EXPECT_EQ(error_text([&] {
              check_git_patch_paths(change, "0\t0\tsrc/a.rs\0 mode change 100644 => 100755 src/a.rs\n"s);
            }),
            "no error");
}

TEST(DependencyReportFromPatch, FilesNamesAndFlags) {
  const auto empty = dependency_report_from_patch("");
  EXPECT_EQ(empty, models::RustAuditDependencyReport{});

  const auto report = dependency_report_from_patch(
      "diff --git a/crates/core/Cargo.toml b/crates/core/Cargo.toml\n"
      "--- a/crates/core/Cargo.toml\n+++ b/crates/core/Cargo.toml\n"
      "@@ -1,2 +1,8 @@\n"
      "+alpha = \"1\"\n+\"beta\" = { version = \"2\" }\n+version = \"0.2.0\"\n+[dev-dependencies]\n"
      "+# comment = 1\n+has space = 1\n"
      "--- a/Cargo.toml\n+++ b/Cargo.toml\n+alpha = \"1\"\n");
  EXPECT_EQ(report.files, (std::vector<std::string>{"Cargo.toml", "crates/core/Cargo.toml"}));
  EXPECT_EQ(report.new_dependency_names, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_TRUE(report.manifest_changed);
  EXPECT_FALSE(report.lockfile_changed);
  EXPECT_TRUE(report.changed);
  EXPECT_TRUE(report.requires_review);

  const auto lockfile = dependency_report_from_patch("--- a/Cargo.lock\n+++ b/Cargo.lock\n+name = \"x\"\n+zzz = 1\n");
  EXPECT_TRUE(lockfile.lockfile_changed);
  EXPECT_TRUE(lockfile.changed);
  EXPECT_TRUE(lockfile.new_dependency_names.empty());

  // A deleted manifest still counts through its "--- " line; its lines give no names.
  const auto deleted = dependency_report_from_patch("--- a/x/Cargo.toml\n+++ /dev/null\n+gone = 1\n");
  EXPECT_EQ(deleted.files, std::vector<std::string>{"x/Cargo.toml"});
  EXPECT_TRUE(deleted.new_dependency_names.empty());

  // A quoted manifest name is a manifest all the same.
  const auto quoted = dependency_report_from_patch("+++ \"b/Cargo\\056toml\"\n+serde = 1\n");
  EXPECT_EQ(quoted.new_dependency_names, std::vector<std::string>{"serde"});
  EXPECT_FALSE(dependency_report_from_patch("--- a/MyCargo.toml\n").changed);
}

}  // namespace
}  // namespace zarn::rust_audit
