/*
 * Exercises the sandbox of a Rust audit on a real file system: where its folder is made, who may
 * own or write to the folders above it, what removes it, and how it reads, hashes and lists the
 * files of its work tree. The tests give create a fixed set of variables and a fallback root, then
 * compare modes, directory listings and exact error texts. Helpers that write and read beneath a
 * root are tested directly against links and FIFOs. Two tests add concurrency: one sweeps the work
 * root while an audit runs in it, the other blocks the lane an operation waits in after the job's
 * stop was sent. Umask, working directory and folder modes are changed along the way, and the
 * tests put them back before going on.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto/digest.hpp"
#include "src/async/offload.hpp"
#include "src/async/task.hpp"
#include "src/async/time.hpp"
#include "src/paths/file_calls_off_thread.hpp"
#include "src/rust_audit/workspace_files.hpp"
#include "tests/rust_audit/audit_rig.hpp"
#include "tests/rust_audit/sandbox_rig.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/run_async.hpp"

namespace zarn::rust_audit {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using testing::SandboxRig;
using test_support::run_async;
using test_support::TempDir;

TEST(RustAuditSandbox, IsAPrivateFreshDirectoryRemovedWithTheJob) {
  test_support::PrivateTempDir dir;
  const auto env = testing::environment_with_work_root(dir);
  // Kept outside the block because the sandbox that reports this path is moved from and destroyed
  // before the path is checked.
  fs::path first_root;
  {
    // Both sandboxes come from the same environment, so only the random part of the name can keep
    // their roots apart.
    RustAuditSandbox first = RustAuditSandbox::create(env, dir / "unused");
    RustAuditSandbox second = RustAuditSandbox::create(env, dir / "unused");
    first_root = first.root();
    EXPECT_NE(first.root(), second.root());
    EXPECT_EQ(first.root().parent_path(), dir / "work");  // the work root was made with its parents
    const std::string name = first.root().filename().string();
    // The prefix "zarn-rust-audit-" is 16 characters long and is followed by 32 lower-case
    // hexadecimal digits, 48 in all. The size is asserted first because the checks below cut the
    // name at position 16.
    ASSERT_EQ(name.size(), 16u + 32u);
    EXPECT_EQ(name.substr(0, 16), "zarn-rust-audit-");
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 16), std::string::npos);
    EXPECT_EQ(test_support::file_mode(first.root()), 0700u);
    EXPECT_TRUE(fs::is_directory(first.root() / ".home"));
    EXPECT_TRUE(fs::is_directory(first.root() / ".cargo"));
    // The repository of the repair loop lies beside the tree, out of the archive's reach.
    EXPECT_EQ(first.git_dir(), fs::path(first.root().string() + ".git"));
    EXPECT_EQ(test_support::file_mode(first.git_dir()), 0700u);

    test_support::write_file(first.root() / "src/lib.rs", "fn main() {}\n");
    // The link is there for the removal at the end of the block: deleting the tree must unlink it,
    // not descend into the folder it points to.
    fs::create_symlink("/etc", first.root() / "outside");
    // Moving hands the directory over; only the last owner removes it.
    RustAuditSandbox moved = std::move(first);
    EXPECT_TRUE(fs::exists(moved.root() / "src/lib.rs"));
    fs::remove_all(second.root());  // already gone: releasing it does nothing visible
  }
  EXPECT_FALSE(fs::exists(first_root));
  EXPECT_FALSE(fs::exists(first_root.string() + ".git"));
  EXPECT_TRUE(fs::exists("/etc/hostname") || fs::exists("/etc/passwd"));  // the link was not followed
}

TEST(RustAuditSandbox, WorkRootDefaultsToAPrivateFolderOfTheAgentsAndFailuresNameIt) {
  test_support::PrivateTempDir dir;
  const fs::path private_root = dir / "state" / "rust-audit";
  {
    // With no work root variable set, the second argument becomes the work root. Tests that do set
    // the variable pass a path such as "unused" there.
    const RustAuditSandbox sandbox = RustAuditSandbox::create(config::Environment::fixed({}), private_root);
    EXPECT_EQ(sandbox.root().parent_path(), private_root);
    EXPECT_EQ(test_support::file_mode(private_root), 0700u);
  }
  // One made wider by hand is narrowed again; anything but a folder of the agent's own is refused.
  fs::permissions(private_root, fs::perms::all);
  // The returned sandbox is a temporary and is gone at the end of this statement. What is tested
  // is the effect on the work root, whose mode goes from 0777 back to 0700.
  RustAuditSandbox::create(config::Environment::fixed({}), private_root);
  EXPECT_EQ(test_support::file_mode(private_root), 0700u);
  fs::create_directories(dir / "elsewhere");
  // The target is an ordinary folder of the same user, so the refusal below is due to the link
  // itself and not to where it leads.
  fs::create_symlink(dir / "elsewhere", dir / "link");
  EXPECT_EQ(test_support::error_text([&] { RustAuditSandbox::create(config::Environment::fixed({}), dir / "link"); }),
            "Rust audit work root " + (dir / "link").string() + " is not a folder of the agent's own");

  // An empty work root puts the sandbox in the working directory, named by its absolute path.
  const fs::path test_directory = fs::current_path();
  // The working directory belongs to the whole process. The inner block destroys the sandbox
  // before the old directory is restored, and later tests rely on that restoration.
  fs::current_path(dir.path());
  {
    const RustAuditSandbox here =
        RustAuditSandbox::create(config::Environment::fixed({{"ZARN_RUST_AUDIT_WORK_ROOT", ""}}), private_root);
    EXPECT_EQ(here.root().parent_path(), fs::current_path());
  }
  fs::current_path(test_directory);

  test_support::write_file(dir / "file", "");
  // One path lies below a regular file and the other is the regular file. Both must fail with the
  // same reason, and the message names the configured path rather than the component that blocked
  // it.
  for (const fs::path& blocked : {dir / "file/sub", dir / "file"}) {
    const auto env = config::Environment::fixed({{"ZARN_RUST_AUDIT_WORK_ROOT", blocked.string()}});
    EXPECT_EQ(test_support::error_text([&] { RustAuditSandbox::create(env, private_root); }),
              "create Rust audit work root " + blocked.string() + ": Not a directory");
  }
}

// cargo reads the configuration of every `.cargo` folder above the folder it runs in: one that
// another user owns would run that user's code (a `build.rustc-wrapper`) in every check.
TEST(RustAuditSandbox, AWorkRootBelowAnotherUsersCargoFolderIsRefused) {
  test_support::PrivateTempDir dir;
  const fs::path shared = dir / "shared";
  test_support::write_file(shared / ".cargo" / "config.toml", "[build]\nrustc-wrapper = \"/bin/true\"\n");
  const auto env = config::Environment::fixed({{"ZARN_RUST_AUDIT_WORK_ROOT", (shared / "audits").string()}});
  // The agent's own is its business.
  EXPECT_EQ(test_support::error_text([&] { RustAuditSandbox::create(env, dir / "unused"); }), "no error");

  constexpr uid_t kNobody = 65534;
  // Giving a folder away needs privileges, so an ordinary user's run ends here as skipped. The
  // acceptance of the agent's own folder has been checked by then.
  if (::chown((shared / ".cargo").c_str(), kNobody, kNobody) != 0) GTEST_SKIP() << "cannot hand a folder to another user";
  EXPECT_EQ(test_support::error_text([&] { RustAuditSandbox::create(env, dir / "unused"); }),
            "Rust audit work root " + (shared / "audits").string() + " lies below " + (shared / ".cargo").string() +
                ", which another user owns: cargo would read its configuration in every check");
  // The work root exists because the accepted call above made it, and that call's sandbox was
  // removed with its temporary. An entry here could only come from the refused call.
  EXPECT_TRUE(fs::is_empty(shared / "audits"));  // refused before any sandbox was made

  // A link of the agent's own to another user's folder is refused the same.
  fs::rename(shared / ".cargo", dir / "foreign");
  // The link belongs to the agent while its target belongs to the other user, so a check that
  // looked at the owner of the link alone would let this through.
  fs::create_symlink(dir / "foreign", shared / ".cargo");
  EXPECT_NE(test_support::error_text([&] { RustAuditSandbox::create(env, dir / "unused"); }).find("another user owns"),
            std::string::npos);
}

// cargo and rustup read files from every folder above the sandbox at any moment of a check
// (".cargo/config.toml", "rust-toolchain.toml"): no other user may be able to plant one there,
// before the sandbox is made or while it runs.
TEST(RustAuditSandbox, AWorkRootOthersCanWriteToIsRefusedNamingTheFolder) {
  test_support::PrivateTempDir dir;
  const fs::path shared = dir / "shared";
  const fs::path work_root = shared / "audits";
  const auto env = config::Environment::fixed({{"ZARN_RUST_AUDIT_WORK_ROOT", work_root.string()}});
  // Builds the expected message. The work root in it stays the same, while the folder named is the
  // one whose mode is too wide, which may be the work root itself.
  const auto refusal = [&](const fs::path& folder) {
    return "Rust audit work root " + work_root.string() + " lies below " + folder.string() +
           ", which other users can write to: cargo would read what they plant there in every check";
  };
  fs::create_directories(work_root);
  // The refused modes are 0777, 01777, 0770 and 0703 on the parent and 0777 on the work root:
  // write access for either the group or others is enough, and the sticky bit does not excuse it.
  // The last mode, 0741, lets others read or pass through but not write, and is accepted.
  const struct {
    fs::path folder;
    fs::perms mode;
    bool refused;
  } cases[] = {
      {shared, fs::perms::all, true},
      {shared, fs::perms::all | fs::perms::sticky_bit, true},  // as /tmp is
      {shared, fs::perms::owner_all | fs::perms::group_all, true},
      {shared, fs::perms::owner_all | fs::perms::others_write | fs::perms::others_exec, true},
      {work_root, fs::perms::all, true},
      {shared, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec, false},
  };
  for (const auto& c : cases) {
    fs::permissions(c.folder, c.mode);
    EXPECT_EQ(test_support::error_text([&] { RustAuditSandbox::create(env, dir / "unused"); }),
              c.refused ? refusal(c.folder) : "no error")
        << c.folder << " " << std::oct << static_cast<unsigned>(c.mode);
    EXPECT_TRUE(fs::is_empty(work_root));  // refused before any sandbox was made
    // Back to 0700 before the next case, since a folder left wide would still be above the work
    // root and could decide that case in place of the one under test.
    fs::permissions(c.folder, fs::perms::owner_all);
  }

  // A link on the way to a private folder: whoever can write beside the link can swap it.
  const fs::path private_root = dir / "private";
  fs::create_directories(private_root);
  fs::create_symlink(private_root, shared / "link");
  fs::permissions(shared, fs::perms::all);
  // The path resolves to private/work, and "private" itself is not open to others. The refusal
  // must name "shared", the folder that holds the link, so the path has to be checked as written
  // and not only after resolving it.
  const fs::path linked = shared / "link" / "work";
  EXPECT_EQ(test_support::error_text([&] {
              RustAuditSandbox::create(config::Environment::fixed({{"ZARN_RUST_AUDIT_WORK_ROOT", linked.string()}}),
                                       dir / "unused");
            }),
            "Rust audit work root " + linked.string() + " lies below " + shared.string() +
                ", which other users can write to: cargo would read what they plant there in every check");
  // Passes whether the work folder behind the link was never made or was made and left empty; what
  // must not be found in it is a sandbox.
  EXPECT_FALSE(fs::exists(private_root / "work") && !fs::is_empty(private_root / "work"));
  fs::permissions(shared, fs::perms::owner_all);

  constexpr uid_t kNobody = 65534;
  // The mode is 0700 again at this point, so it is ownership alone that makes the folder writable
  // to another user. The refusal has the same text as for a wide mode.
  if (::chown(shared.c_str(), kNobody, kNobody) != 0) GTEST_SKIP() << "cannot hand a folder to another user";
  EXPECT_EQ(test_support::error_text([&] { RustAuditSandbox::create(env, dir / "unused"); }), refusal(shared));
}

// Under a umask that leaves the group write access (002, common on systems with a group per
// user), the folders the agent makes for its sandboxes are its own alone all the same.
TEST(RustAuditSandbox, FoldersItMakesAreOwnerOnlyWhateverTheUmask) {
  test_support::PrivateTempDir dir;
  // Sets the new mask and keeps the old one. The mask is shared by the whole process, and the
  // calls below run inside error_text, which turns a failure into text, so the line that restores
  // the mask is reached in either case.
  const mode_t umask = ::umask(002);
  const fs::path configured = dir / "made" / "for" / "audits";
  const fs::path default_root = dir / "state" / "rust-audit";
  EXPECT_EQ(test_support::error_text([&] {
              RustAuditSandbox::create(config::Environment::fixed({{"ZARN_RUST_AUDIT_WORK_ROOT", configured.string()}}),
                                       dir / "unused");
              RustAuditSandbox::create(config::Environment::fixed({}), default_root);
            }),
            "no error");
  ::umask(umask);
  // The intermediate folders are checked along with the two roots. A plain mkdir with mode 0777
  // under this mask would give 0775, so 0700 shows that the mode was set on purpose at each level.
  for (const fs::path& folder : {dir / "made", dir / "made" / "for", configured, dir / "state", default_root}) {
    EXPECT_EQ(test_support::file_mode(folder), 0700u) << folder;
  }
}

// Two agents of one user share a work root whenever they share the default one or an env file.
// Each start clears what a killed agent left there, but the sandbox of an audit the other agent
// is running holds its lock, and stays.
TEST(RustAuditSandbox, TheStartUpSweepPassesSandboxesInUseOver) {
  testing::AuditRig rig;
  // Both marker files lie beside the work root and not in it, so they neither appear in the
  // listings below nor come within reach of the sweep.
  const fs::path started = rig.work_root().parent_path() / "check-started";
  const fs::path release = rig.work_root().parent_path() / "check-released";
  // The script in the crate reports that it has started and then loops until the release file
  // appears. That holds the audit, and with it the sandbox's lock, in place for as long as the
  // other thread needs.
  rig.request.repo_archive_base64 =
      testing::passing_crate()
          .file("on-check.sh", "touch '" + started.string() + "'\nwhile [ ! -f '" + release.string() +
                                   "' ]; do sleep 0.1; done\n")
          .base64();
  rig.request.review.model_policy = models::RustAuditModelPolicy::SmallOnly;
  rig.models.reply(testing::worker_reply("fine", std::nullopt));

  // Has the shape of a real sandbox name, the prefix and 32 hexadecimal digits, so that the sweep
  // takes it for one. No process holds a lock on it.
  const std::string leftover = "zarn-rust-audit-0123456789abcdef0123456789abcdef";
  std::vector<fs::path> in_use;
  std::vector<fs::path> after_sweep;
  // Plays the second agent while the main thread runs the audit. It waits at most 600 times 100
  // ms, one minute, for the script to start. The order matters: list what is in use, plant the
  // leftovers, sweep, list again, and only then release the audit.
  std::jthread other_agent([&] {
    for (int waited = 0; waited < 600 && !fs::exists(started); ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (const auto& entry : fs::directory_iterator(rig.work_root())) in_use.push_back(entry.path());
    test_support::write_file(rig.work_root() / leftover / "src" / "lib.rs", "fn a() {}\n");
    test_support::write_file(rig.work_root() / (leftover + ".git") / "HEAD", "ref: refs/heads/main\n");
    RustAuditSandbox::remove_leftover_sandboxes(
        config::Environment::fixed({{"ZARN_RUST_AUDIT_WORK_ROOT", rig.work_root().string()}}), rig.work_root() / "x");
    for (const auto& entry : fs::directory_iterator(rig.work_root())) after_sweep.push_back(entry.path());
    // Must come last: once this file exists the audit can finish and remove its own sandbox, which
    // would spoil the second listing.
    test_support::write_file(release, "");
  });
  const models::RustAuditExecutionResult result = rig.complete();
  // The two lists are filled by the other thread without a lock, so they may be read only after
  // the join.
  other_agent.join();
  EXPECT_EQ(result.status, "pass") << result.summary;
  EXPECT_EQ(in_use.size(), 2u);  // the running sandbox and its repository
  // A directory iterator gives its entries in no fixed order, so both lists are sorted before they
  // are compared.
  std::sort(in_use.begin(), in_use.end());
  std::sort(after_sweep.begin(), after_sweep.end());
  EXPECT_EQ(after_sweep, in_use);
  EXPECT_FALSE(rig.sandboxes_left());
}

// One counter serves all names of a sandbox: the first "x" gets 2 because "cargo_check_log" took
// 1. The number alone therefore tells artifacts apart, and repeating a name does not overwrite an
// earlier payload.
TEST(RustAuditSandbox, ArtifactIdsCountAcrossNames) {
  SandboxRig rig;
  EXPECT_EQ(rig.sandbox.record_artifact("cargo_check_log", "one"), "cargo_check_log_1");
  EXPECT_EQ(rig.sandbox.record_artifact("x", "two"), "x_2");
  EXPECT_EQ(rig.sandbox.record_artifact("x", "three"), "x_3");
  const std::map<std::string, std::string> expected{{"cargo_check_log_1", "one"}, {"x_2", "two"}, {"x_3", "three"}};
  EXPECT_EQ(rig.sandbox.artifact_payloads(), expected);
}

// The shared cargo home is used only when the policy is exactly "shared_cache" and the folder
// exists; a different spelling or a missing folder falls back to the sandbox's own ".cargo". The
// rustup home has no such fallback inside the sandbox and may be absent.
TEST(RustAuditSandbox, CargoAndRustupHomes) {
  TempDir homes;
  fs::create_directories(homes / "shared");
  fs::create_directories(homes / "home/.rustup");
  fs::create_directories(homes / "rustup");
  SandboxRig shared({{"ZARN_RUST_AUDIT_SHARED_CARGO_HOME", (homes / "shared").string()},
                     {"HOME", (homes / "home").string()}});
  const fs::path own = shared.sandbox.root() / ".cargo";
  EXPECT_EQ(run_async(shared.sandbox.cargo_home_for_policy("shared_cache")), homes / "shared");
  EXPECT_EQ(run_async(shared.sandbox.cargo_home_for_policy("isolated")), own);
  EXPECT_EQ(run_async(shared.sandbox.cargo_home_for_policy("Shared_Cache")), own);
  EXPECT_EQ(run_async(shared.sandbox.rustup_home_for_sandbox()), homes / "home/.rustup");

  // HOME still holds a usable ".rustup" here, so the empty answer below shows that a RUSTUP_HOME
  // that is set decides the matter even when its folder is missing.
  SandboxRig missing({{"ZARN_RUST_AUDIT_SHARED_CARGO_HOME", (homes / "nowhere").string()},
                      {"RUSTUP_HOME", (homes / "nowhere").string()},
                      {"HOME", (homes / "home").string()}});
  EXPECT_EQ(run_async(missing.sandbox.cargo_home_for_policy("shared_cache")), missing.sandbox.root() / ".cargo");
  EXPECT_EQ(run_async(missing.sandbox.rustup_home_for_sandbox()), std::nullopt);  // no fall-back to HOME

  SandboxRig rustup({{"RUSTUP_HOME", (homes / "rustup").string()}});
  EXPECT_EQ(run_async(rustup.sandbox.rustup_home_for_sandbox()), homes / "rustup");
  SandboxRig neither;
  EXPECT_EQ(run_async(neither.sandbox.rustup_home_for_sandbox()), std::nullopt);
}

// The flag governs only the Cargo.lock at the root: the one in crates/a is listed either way.
// Results come sorted by byte value, which puts "README.md" before "crates".
TEST(RustAuditSandbox, AllowedWorkspaceFilesSkipDeniedPathsAndLinks) {
  SandboxRig rig;
  for (const char* file : {"src/lib.rs", "Cargo.lock", "target/debug/x", ".git/config", ".env", "crates/a/Cargo.lock",
                           "README.md", "docs/a.md"}) {
    rig.write(file, "x");
  }
  fs::create_directories(rig.sandbox.root() / "vendor");
  fs::create_symlink("../src/lib.rs", rig.sandbox.root() / "vendor/link");
  fs::create_symlink("/etc", rig.sandbox.root() / "etc");
  ::mkfifo((rig.sandbox.root() / "pipe").c_str(), 0600);
  EXPECT_EQ(run_async(rig.sandbox.allowed_workspace_files(false)),
            (std::vector<std::string>{"README.md", "crates/a/Cargo.lock", "docs/a.md", "src/lib.rs"}));
  EXPECT_EQ(run_async(rig.sandbox.allowed_workspace_files(true)),
            (std::vector<std::string>{"Cargo.lock", "README.md", "crates/a/Cargo.lock", "docs/a.md", "src/lib.rs"}));
}

// The flag selects the map to fill: true the hashes before, false those after. The manifest and
// lock file at the root are hashed in both, and the report's own file list adds to them.
TEST(RustAuditSandbox, DependencyHashesOfRegularFilesOnly) {
  SandboxRig rig;
  rig.write("Cargo.toml", "[package]\n");
  rig.write("Cargo.lock", "# lock\n");
  rig.write("crates/b/Cargo.toml", "[package]\nname = \"b\"\n");
  fs::create_directories(rig.sandbox.root() / "crates/link");
  fs::create_symlink("/etc/passwd", rig.sandbox.root() / "crates/link/Cargo.toml");

  models::RustAuditDependencyReport report;
  run_async(rig.sandbox.record_dependency_hashes(report, true));
  const std::map<std::string, std::string> root_files{{"Cargo.lock", crypto::sha256_hex("# lock\n")},
                                                      {"Cargo.toml", crypto::sha256_hex("[package]\n")}};
  EXPECT_EQ(report.file_hashes_before, root_files);
  EXPECT_TRUE(report.file_hashes_after.empty());

  // Of these four only crates/b is hashed: crates/x does not exist, crates/link holds a symbolic
  // link and target is a denied folder.
  report.files = {"crates/x/Cargo.toml", "crates/b/Cargo.toml", "crates/link/Cargo.toml", "target/Cargo.toml"};
  rig.write("crates/b/Cargo.toml", "changed");
  run_async(rig.sandbox.record_dependency_hashes(report, false));
  auto after = root_files;
  after["crates/b/Cargo.toml"] = crypto::sha256_hex("changed");
  EXPECT_EQ(report.file_hashes_after, after);  // missing, linked and denied files are skipped

  // A path that climbs out of the tree is an error, unlike a missing or denied one, which is
  // merely skipped.
  report.files = {"../Cargo.toml"};
  EXPECT_EQ(test_support::error_text([&] { run_async(rig.sandbox.record_dependency_hashes(report, false)); }),
            "repo archive contains unsafe path ../Cargo.toml");
}

TEST(RustAuditSandbox, CompilerSuggestionsOutsideTheWorkTreeArePassedOver) {
  SandboxRig rig;
  const std::string root = rig.sandbox.root().string();
  EXPECT_EQ(rig.sandbox.suggested_fix_path("src/lib.rs"), "src/lib.rs");
  EXPECT_EQ(rig.sandbox.suggested_fix_path("./crates/a/src/x.rs"), "crates/a/src/x.rs");
  EXPECT_EQ(rig.sandbox.suggested_fix_path(root + "/src/main.rs"), "src/main.rs");
  // Being below the root as text is not enough: the path with "/../other" starts with the root and
  // still leaves it. The target folder and ".env" are inside the tree but denied, so they get no
  // path either.
  for (const std::string& outside :
       {std::string("/rustc/90b35a623/library/core/src/option.rs"), std::string("/root/.cargo/registry/src/x.rs"),
        std::string("../sibling/src/lib.rs"), root + "/../other/src/lib.rs", std::string("target/debug/build/out.rs"),
        std::string(".env"), std::string("")}) {
    EXPECT_EQ(rig.sandbox.suggested_fix_path(outside), std::nullopt) << outside;
  }
}

TEST(WorkspaceFiles, LinksAreNeverFollowed) {
  TempDir dir;
  TempDir outside;
  const fs::path root = dir.path();
  fs::create_directories(root / "src");
  // The two links test different steps of the walk. A link in the place of a folder fails as "not
  // a directory", while a link as the last component fails as "too many symbolic links".
  fs::create_symlink(outside.path(), root / "linked");
  fs::create_symlink(outside.path() / "target.rs", root / "src/link.rs");
  test_support::write_file(outside / "target.rs", "outside");
  ::mkfifo((root / "src/fifo.rs").c_str(), 0600);

  // Gives the error code of a call, or a zero code when it did not throw, which matches none of
  // the conditions expected below. Exceptions of other kinds pass through and fail the test.
  const auto failure = [&](auto&& f) {
    try {
      f();
    } catch (const std::system_error& e) {
      return e.code();
    }
    return std::error_code();
  };
  EXPECT_EQ(failure([&] { write_file_beneath(root, "src/link.rs", "x"); }), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(failure([&] { write_file_beneath(root, "linked/new.rs", "x"); }), std::errc::not_a_directory);
  EXPECT_EQ(failure([&] { create_directories_beneath(root, "linked/sub"); }), std::errc::not_a_directory);
  EXPECT_EQ(failure([&] { read_file_beneath(root, "src/link.rs"); }), std::errc::too_many_symbolic_link_levels);
  // A FIFO in the file's place is refused at once instead of blocking the open (no reader: ENXIO;
  // with one, the type check).
  EXPECT_EQ(failure([&] { write_file_beneath(root, "src/fifo.rs", "x"); }), std::errc::no_such_device_or_address);
  EXPECT_EQ(test_support::read_file(outside / "target.rs"), "outside");
  EXPECT_FALSE(fs::exists(outside / "new.rs"));
  EXPECT_FALSE(regular_file_beneath(root, "src/link.rs"));

  create_directories_beneath(root, "a/b");
  write_file_beneath(root, "a/b/c.rs", "content");
  // The second content is shorter on purpose: without truncation the file would read "newtent".
  write_file_beneath(root, "a/b/c.rs", "new");
  EXPECT_EQ(read_file_beneath(root, "a/b/c.rs"), "new");
  EXPECT_TRUE(regular_file_beneath(root, "a/b/c.rs"));
}

// How an operation of the sandbox ended.
enum class Ending { Normally, Stopped, NotAtAll };

// GoogleTest finds this by argument-dependent lookup and uses it to print the enum in failures, so
// it has to stay in the namespace of the type.
void PrintTo(Ending ending, std::ostream* out) {
  *out << (ending == Ending::Normally ? "normally" : ending == Ending::Stopped ? "stopped" : "not at all");
}

// Every operation that touches the disk waits for its lane only until a moment after the job's
// stop: with the lane held by a call that never answers (a mount that stopped answering) it ends
// AuditStopped, with the lane free it ends normally although the stop has come (a run may go on
// after its stop to report what it has).
TEST(RustAuditSandbox, AnOperationOnAHungPathEndsAMomentAfterTheJobsStop) {
  TempDir homes;
  fs::create_directories(homes / "shared");
  fs::create_directories(homes / "rustup");
  SandboxRig rig({{"ZARN_RUST_AUDIT_SHARED_CARGO_HOME", (homes / "shared").string()},
                  {"RUSTUP_HOME", (homes / "rustup").string()}});
  rig.write("Cargo.toml", "[package]\nname = \"x\"\n");
  // The stop is sent before any operation starts, so every case runs entirely after it. What
  // differs between the two runs of a case is only whether its lane is free.
  auto [stop_sender, stop] = execution::JobStopChannel::channel(execution::JobStopSignal::Continue);
  rig.sandbox.end_calls_at(watch_stop_wait(stop, execution::JobStopSignal::Continue));
  stop_sender.send(execution::JobStopSignal::ControlPlaneCancel);

  using Operation = asio::awaitable<void> (*)(RustAuditSandbox&);
  // The path must be one in the lane the operation really waits in. With another path the wrong
  // lane would be held, and the operation would end normally where a stop is expected.
  struct Case {
    const char* name;
    fs::path path;  // whose lane the operation waits in
    Operation operation;
  };
  const fs::path root = rig.sandbox.root();
  const std::vector<Case> cases = {
      {"allowed workspace files", root,
       [](RustAuditSandbox& sandbox) -> asio::awaitable<void> { co_await sandbox.allowed_workspace_files(true); }},
      {"dependency hashes", root,
       [](RustAuditSandbox& sandbox) -> asio::awaitable<void> {
         models::RustAuditDependencyReport report;
         co_await sandbox.record_dependency_hashes(report, true);
       }},
      {"patch", root,
       [](RustAuditSandbox& sandbox) -> asio::awaitable<void> {
         co_await sandbox.apply_patch_unchecked(
             "diff --git a/src/new.rs b/src/new.rs\nnew file mode 100644\n--- /dev/null\n+++ b/src/new.rs\n"
             "@@ -0,0 +1 @@\n+x\n");
       }},
      {"git baseline", root,
       [](RustAuditSandbox& sandbox) -> asio::awaitable<void> {
         co_await sandbox.prepare_repair_baseline();
       }},
      {"checks", root,
       [](RustAuditSandbox& sandbox) -> asio::awaitable<void> {
         models::RustAuditExecutionRequest request;
         request.options.require_lockfile = true;
         // This channel keeps its first value throughout, so the checks' own stop signal never
         // fires. An AuditStopped can then come only from the stop given to end_calls_at.
         auto [sender, receiver] = async::Watch<int>::channel(0);
         WatchStopSignal<int> checks_stop(receiver, 0);
         co_await sandbox.run_checks(request, checks_stop);
       }},
      {"the pipeline's file work", root,
       [](RustAuditSandbox& sandbox) -> asio::awaitable<void> {
         // The root is copied into the closure, so the read on the other thread does not depend on
         // a reference into the sandbox.
         auto read = [root = sandbox.root()] { return read_file_beneath(root, "Cargo.toml"); };
         co_await sandbox.off_thread(std::move(read));
       }},
      {"shared cargo home", homes / "shared",
       [](RustAuditSandbox& sandbox) -> asio::awaitable<void> {
         co_await sandbox.cargo_home_for_policy("shared_cache");
       }},
      {"rustup home", homes / "rustup",
       [](RustAuditSandbox& sandbox) -> asio::awaitable<void> { co_await sandbox.rustup_home_for_sandbox(); }},
  };
  // Each operation, raced against a limit far beyond the grace.
  const auto ending = [&](Operation operation) {
    // The lambda captures nothing and takes what it needs as parameters: those live in the
    // coroutine's frame, while captures would live in the closure object, a temporary.
    return run_async([](Operation operation, RustAuditSandbox& sandbox) -> asio::awaitable<Ending> {
      // Turns an exception into an ordinary result. The || operator waits for the first success,
      // so an operation that threw would not end the race, and the 30 s timer would win and report
      // it as never ending.
      auto ended = async::failure_of(operation(sandbox));
      auto first = co_await (std::move(ended) || async::sleep_for(30s));
      if (first.index() == 1) co_return Ending::NotAtAll;
      const std::exception_ptr failure = std::get<0>(first);
      if (!failure) co_return Ending::Normally;
      try {
        // Only AuditStopped is caught, so another failure leaves the coroutine and is not mistaken
        // for a stop.
        std::rethrow_exception(failure);
      } catch (const AuditStopped&) {
        co_return Ending::Stopped;
      }
    }(operation, rig.sandbox));
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ending(c.operation), Ending::Normally) << c.name;
    // Shared with the blocked call, which outlives the coroutine that started it and may still be
    // reading the flag when this iteration's own pointer goes away.
    auto released = std::make_shared<std::atomic<bool>>(false);
    auto hung = [released] {
      while (!*released) std::this_thread::sleep_for(5ms);
    };
    // Puts the blocking call in the lane and gives up waiting for it after 50 ms. The call itself
    // goes on in its thread and keeps the lane until the flag is set at the end of the iteration,
    // which frees it for the next case, often one in the same lane.
    auto hold = [](std::string lane, decltype(hung) hung) -> asio::awaitable<void> {
      co_await (async::offload_in_lane(std::move(lane), std::move(hung)) || async::sleep_for(50ms));
    };
    run_async(hold(paths::file_lane(c.path), hung));
    EXPECT_EQ(ending(c.operation), Ending::Stopped) << c.name;
    *released = true;
  }
}

}  // namespace
}  // namespace zarn::rust_audit
