// The checks against the real cargo of this machine, on small crates the tests write. Skipped
// where cargo (with fmt and clippy) is not installed.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/text/text.hpp"
#include "src/async/watch.hpp"
#include "tests/rust_audit/real_tools.hpp"
#include "tests/rust_audit/sandbox_rig.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/subprocess.hpp"

namespace zarn::rust_audit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using models::RustAuditCommandResult;
using models::RustAuditExecutionRequest;

// Gives each test a sandbox with a manifest but no source; the test writes src/lib.rs and then
// calls run(). The sandbox gets a chosen set of variables, not the whole environment of the test
// process.
class CargoChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = testing::path_with_cargo();
    // Skipping here returns from SetUp and keeps the test body from running, so the tests may use
    // rig_ without checking it.
    if (!path_) GTEST_SKIP() << "cargo with clippy is not installed";
    config::Environment::Variables variables{{"PATH", *path_}};
    // rustup uses these to find its toolchains, so a cargo that is a rustup proxy depends on them.
    // Unset ones are left out instead of being passed as empty.
    for (const char* name : {"HOME", "RUSTUP_HOME", "RUSTUP_TOOLCHAIN"}) {
      if (const char* value = std::getenv(name)) variables.emplace(name, value);
    }
    rig_.emplace(std::move(variables));
    rig_->write("Cargo.toml", "[package]\nname = \"audited\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n[dependencies]\n");
  }

  // Runs the named checks in the sandbox and waits for their results. The stop signal is built
  // from a channel that holds 0 and is never sent another value, so no stop arrives from outside
  // and a time limit is what can end a check early.
  std::vector<RustAuditCommandResult> run(std::vector<std::string> checks, std::optional<std::string> filter = {},
                                          std::optional<std::uint64_t> timeout = {}) {
    RustAuditExecutionRequest request;
    request.checks = std::move(checks);
    request.cargo.test_filter = std::move(filter);
    request.cargo.timeout_seconds = timeout;
    auto [tx, rx] = async::Watch<int>::channel(0);
    WatchStopSignal<int> stop(std::move(rx), 0);
    return test_support::run_async(rig_->sandbox.run_checks(request, stop));
  }

  std::optional<std::string> path_;
  // Optional because the sandbox needs variables that are known only once SetUp has found cargo.
  std::optional<testing::SandboxRig> rig_;
};

// Written in rustfmt's own layout, because the fmt check has to pass on it; even a blank first
// line would count as a difference. The failure test searches for two pieces of this text, so
// edits here must keep them.
constexpr std::string_view kPassingLib = R"(pub fn add(a: u32, b: u32) -> u32 {
    a + b
}

#[cfg(test)]
mod tests {
    use super::*;

    #[test]
    fn adds() {
        assert_eq!(add(2, 2), 4);
    }
}
)";

TEST_F(CargoChecks, ACleanCratePassesEveryCheck) {
  rig_->write("src/lib.rs", kPassingLib);
  const auto results = run({"fmt", "clippy", "cargo_test", "cargo_check"});
  ASSERT_EQ(results.size(), 4u);
  for (const auto& result : results) {
    EXPECT_EQ(result.status, "passed") << result.name << ": " << result.log_excerpt;
    EXPECT_EQ(result.exit_code, 0);
  }
  // Build output went to the sandbox's own target directory.
  EXPECT_TRUE(fs::is_directory(rig_->sandbox.root() / "target/debug"));
}

TEST_F(CargoChecks, FailuresAreReportedWithTheirLog) {
  std::string lib(kPassingLib);
  // The counts are the lengths of the replaced texts, 12 and 9 characters. The first edit makes
  // the unit test expect 5 from 2 + 2; the second breaks the layout but still compiles, so each
  // check fails for its own reason.
  lib.replace(lib.find("add(2, 2), 4"), 12, "add(2, 2), 5");
  lib.replace(lib.find("    a + b"), 9, "  a+b");
  rig_->write("src/lib.rs", lib);
  const auto results = run({"fmt", "cargo_test"});
  // Both results are present, so a failed check does not keep the next one from running.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].status, "failed");
  EXPECT_EQ(results[0].exit_code, 1);
  EXPECT_NE(results[0].log_excerpt.find("Diff in"), std::string::npos) << results[0].log_excerpt;
  EXPECT_EQ(results[1].status, "failed");
  // cargo test exits with 101 when a test fails, while the format check exits with 1.
  EXPECT_EQ(results[1].exit_code, 101);
  EXPECT_NE(results[1].log_excerpt.find("test result: FAILED"), std::string::npos) << results[1].log_excerpt;
}


// A crate whose own toolchain file names the nightly channel, for a feature only nightly has:
// its checks run that channel when it is installed.
TEST_F(CargoChecks, TheRepositorysOwnChannelRunsWhenItIsInstalled) {
  if (std::getenv("RUSTUP_TOOLCHAIN") != nullptr) {
    GTEST_SKIP() << "RUSTUP_TOOLCHAIN is set, and the agent's own toolchain comes before the repository's";
  }
  test_support::RunOptions options{.working_directory = "/"};
  options.environment = std::vector<std::string>{"PATH=" + *path_};
  for (const char* name : {"HOME", "RUSTUP_HOME"}) {
    if (const char* value = std::getenv(name)) options.environment->push_back(std::string(name) + "=" + value);
  }
  // The shell also returns a non-zero code when rustup itself is missing, so that case is skipped
  // as well.
  if (test_support::run_program({"/bin/sh", "-c", "rustup which --toolchain nightly cargo"}, options).exit_code != 0) {
    GTEST_SKIP() << "no nightly toolchain is installed (rustup toolchain install nightly)";
  }
  rig_->write("rust-toolchain.toml", "[toolchain]\nchannel = \"nightly\"\n");
  // A stable compiler rejects the feature attribute, so a pass shows that nightly did the work.
  rig_->write("src/lib.rs", "#![feature(rustc_attrs)]\n\npub fn one() -> u32 {\n    1\n}\n");
  const auto results = run({"cargo_check"});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].status, "passed") << results[0].log_excerpt;
}

TEST_F(CargoChecks, TestsThatNeverEndAreStoppedAtTheTimeLimit) {
  // One test stays silent and the other floods its output, so the time limit is tried on both.
  // Each first writes its process id to a file in the crate's root, the directory cargo runs test
  // binaries in.
  rig_->write("src/lib.rs", R"(#[cfg(test)]
mod tests {
    use std::io::Write;

    fn note_pid() {
        std::fs::write("test-binary.pid", std::process::id().to_string()).unwrap();
    }

    #[test]
    fn sleeps_forever() {
        note_pid();
        loop {
            std::thread::sleep(std::time::Duration::from_secs(1));
        }
    }

    #[test]
    fn prints_forever() {
        note_pid();
        let mut out = std::io::stdout().lock();
        loop {
            out.write_all(b"spam spam spam spam\n").unwrap();
        }
    }
}
)");
  // Built once without a tight limit; the runs below start the test binary at once.
  ASSERT_EQ(run({"cargo_test"}, "no_test_has_this_name").at(0).status, "passed");

  // The limit leaves a loaded machine time to start the test binary before it ends the run.
  const auto sleeping = run({"cargo_test"}, "sleeps_forever", 4);
  ASSERT_EQ(sleeping.size(), 1u);
  EXPECT_EQ(sleeping[0].status, "timed_out");
  EXPECT_TRUE(sleeping[0].log_excerpt.ends_with("command timed out after 4s")) << sleeping[0].log_excerpt;
  // The test binary is a child of cargo, so ending cargo alone could leave it running.
  EXPECT_TRUE(test_support::stops_running(rig_->sandbox.root() / "test-binary.pid"));

  // Without this, the check after the second run could read the sleeping test's old process id and
  // pass for the wrong process.
  fs::remove(rig_->sandbox.root() / "test-binary.pid");
  const auto printing = run({"cargo_test"}, "prints_forever", 4);
  ASSERT_EQ(printing.size(), 1u);
  EXPECT_EQ(printing[0].status, "timed_out");
  const std::string log = rig_->sandbox.artifact_payloads().at(*printing[0].log_artifact_id);
  // The endless output is cut to exactly 256 KiB in the stored log, and the excerpt in the result
  // is shorter still, at 12000 bytes.
  EXPECT_EQ(log.size(), 262144u);
  EXPECT_NE(log.find("spam spam"), std::string::npos);
  EXPECT_EQ(printing[0].log_excerpt.size(), 12000u);
  EXPECT_TRUE(test_support::stops_running(rig_->sandbox.root() / "test-binary.pid"));
}

}  // namespace
}  // namespace zarn::rust_audit
