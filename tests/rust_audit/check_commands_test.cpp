/*
 * Puts a shell script named cargo first on the search path of a sandbox, runs checks through
 * run_checks and compares the results, logs and artifacts. The first tests look at the parts that
 * need no process: argument lists, refused option values and, further down, the channel read from
 * a toolchain file. In the rest, a stop signal fed by a watch channel goes in with the request,
 * and run_async drives the coroutine to its end. Scripts leave marker files and process ids in the
 * sandbox root, which tell a test whether a command started and whether its processes are gone.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/json/utf8.hpp"
#include "src/async/time.hpp"
#include "src/async/watch.hpp"
#include "src/rust_audit/check_commands.hpp"
#include "src/rust_audit/toolchain_file.hpp"
#include "tests/rust_audit/sandbox_rig.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/subprocess.hpp"

namespace zarn::rust_audit {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using models::RustAuditCommandResult;
using models::RustAuditExecutionRequest;
using test_support::run_async;

using StopChannel = async::Watch<int>;  // 0: go on; anything else: stop
using Stop = WatchStopSignal<int>;

std::vector<std::string> args_of(std::string_view name, const RustAuditExecutionRequest& request) {
  const auto command = check_command(name, request);
  return command ? command->args : std::vector<std::string>{"<none>"};
}

TEST(CheckCommand, ArgumentsFromTheCargoOptions) {
  RustAuditExecutionRequest request;
  // The workspace flag is on by default, as the clippy command in OutcomesLogsAndArtifacts shows,
  // so it is cleared here to get the bare command.
  request.cargo.workspace = false;
  EXPECT_EQ(args_of("cargo_check", request), (std::vector<std::string>{"check"}));
  // These per-check limits hold while timeout_seconds is unset; the 5 set below replaces even the
  // 60 of fmt.
  EXPECT_EQ(check_command("cargo_check", request)->timeout_secs, 600u);
  EXPECT_EQ(check_command("fmt", request)->timeout_secs, 60u);
  EXPECT_EQ(check_command("clippy", request)->timeout_secs, 900u);
  EXPECT_EQ(check_command("cargo_test", request)->timeout_secs, 900u);

  request.cargo.workspace = true;
  request.cargo.package = "core";
  request.cargo.features = {"a", "b"};
  request.cargo.no_default_features = true;
  request.cargo.test_filter = "parser::";
  request.options.cargo_locked = true;
  request.cargo.timeout_seconds = 5;
  // Whole vectors are compared, so the order counts too. The two features become one argument
  // joined by a comma.
  const std::vector<std::string> common = {"--workspace", "--package", "core", "--features", "a,b",
                                           "--no-default-features", "--locked"};
  // The shared options go between the subcommand and its own tail: what follows "--" is for the
  // lints, not for cargo, and the test filter comes last.
  auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), common.begin(), common.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  EXPECT_EQ(args_of("cargo_check", request), with({"check"}, {}));
  EXPECT_EQ(args_of("clippy", request), with({"clippy"}, {"--", "-D", "warnings"}));
  EXPECT_EQ(args_of("cargo_test", request), with({"test"}, {"parser::"}));
  // fmt takes none of the shared options although they are all set, but it does follow the common
  // time limit.
  EXPECT_EQ(args_of("fmt", request), (std::vector<std::string>{"fmt", "--check"}));
  EXPECT_EQ(check_command("fmt", request)->timeout_secs, 5u);
  EXPECT_EQ(command_text(*check_command("cargo_check", request)),
            "cargo check --workspace --package core --features a,b --no-default-features --locked");
  // An unsupported name gives no command, and names are matched with their case, so "Fmt" is not
  // fmt.
  EXPECT_FALSE(check_command("miri", request));
  EXPECT_FALSE(check_command("Fmt", request));
}

TEST(RefusedCargoOptions, OptionsCargoWouldReadAsItsOwn) {
  const auto refused = [](models::RustAuditCargoOptions cargo) {
    return refused_cargo_option(cargo).value_or("accepted");
  };
  // A dash inside a value is accepted, as in "a-b"; it is the leading one that cargo would parse.
  EXPECT_EQ(refused({.package = "core", .features = {"a-b", "c"}, .test_filter = "tests::x"}), "accepted");
  EXPECT_EQ(refused({.package = "--config=build.rustc-wrapper='sh'"}),
            "Rust audit refused the cargo option package: a value may not begin with \"-\" or hold control "
            "characters, since cargo would read it as an option of its own.");
  // The bad feature stands second, so this fails if just the first entry of the list is looked at.
  EXPECT_NE(refused({.features = {"ok", "-Zunstable"}}).find("option features"), std::string::npos);
  EXPECT_NE(refused({.features = {"a\nb"}}).find("option features"), std::string::npos);
  EXPECT_NE(refused({.test_filter = "--nocapture"}).find("option test_filter"), std::string::npos);
  EXPECT_NE(refused({.test_filter = "x\x1b[2J"}).find("option test_filter"), std::string::npos);
  // The two bytes are the UTF-8 form of U+009B, so a scan for bytes below 0x20 would not find it.
  EXPECT_NE(refused({.package = "x\xC2\x9B"}).find("option package"), std::string::npos);  // C1 control
}

// A sandbox whose checks find a stand-in `cargo` first on their search path.
struct FakeCargo {
  explicit FakeCargo(const std::string& script, config::Environment::Variables extra = {})
      : rig([&] {
          // emplace keeps a PATH that the caller already put in extra. The system directories stay
          // behind bin because the scripts need tools such as env, sleep and setsid.
          extra.emplace("PATH", (bin.path()).string() + ":/usr/bin:/bin");
          return extra;
        }()) {
    test_support::write_file(bin / "cargo", "#!/bin/sh\n" + script);
    // The script can be executed only with its execute bit set.
    fs::permissions(bin / "cargo", fs::perms::owner_all);
  }

  // A stop_value other than 0 is in the channel before the run begins, so the checks start out
  // stopped. tx stays in scope until the run is over, because a dropped sender is a case of its
  // own.
  std::vector<RustAuditCommandResult> run(const RustAuditExecutionRequest& request, int stop_value = 0) {
    auto [tx, rx] = StopChannel::channel(stop_value);
    Stop stop(std::move(rx), 0);
    return run_async(rig.sandbox.run_checks(request, stop));
  }
  // value() throws when the result has no artifact id, so a log that was not stored ends the test
  // instead of reading as empty.
  std::string artifact(const RustAuditCommandResult& result) {
    return rig.sandbox.artifact_payloads().at(result.log_artifact_id.value());
  }
  fs::path at(std::string_view relative) const { return rig.sandbox.root() / relative; }

  // Must stay declared above rig: members are built in this order, and the initialiser of rig
  // reads the path of bin.
  test_support::TempDir bin;
  testing::SandboxRig rig;
};

// Without a timeout the default limit of each check stays in force.
RustAuditExecutionRequest request_for(std::vector<std::string> checks, std::optional<std::uint64_t> timeout = {}) {
  RustAuditExecutionRequest request;
  request.checks = std::move(checks);
  request.cargo.timeout_seconds = timeout;
  return request;
}


TEST(RunChecks, OutcomesLogsAndArtifacts) {
  FakeCargo cargo(R"(case "$1" in
  fmt) echo formatted ;;
  clippy) echo out; echo err >&2; exit 3 ;;
  test) kill -KILL $$ ;;
  check) echo "warning: only on stderr" >&2 ;;
esac
)");
  // Six names give five results: the second clippy is a repeat and is dropped, while the
  // unsupported miri keeps its place in the order.
  const auto results = cargo.run(request_for({"fmt", "clippy", "cargo_test", "clippy", "miri", "cargo_check"}));
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results[0].name, "fmt");
  EXPECT_EQ(results[0].command, "cargo fmt --check");
  EXPECT_EQ(results[0].status, "passed");
  EXPECT_EQ(results[0].exit_code, 0);
  EXPECT_EQ(results[0].log_excerpt, "formatted\n");
  EXPECT_EQ(results[0].log_artifact_id, "fmt_log_1");

  EXPECT_EQ(results[1].command, "cargo clippy --workspace -- -D warnings");
  EXPECT_EQ(results[1].status, "failed");
  EXPECT_EQ(results[1].exit_code, 3);
  EXPECT_EQ(results[1].log_excerpt, "out\nerr\n");  // standard output first, then standard error
  EXPECT_EQ(cargo.artifact(results[1]), "out\nerr\n");

  EXPECT_EQ(results[2].name, "cargo_test");
  EXPECT_EQ(results[2].status, "failed");
  // The script kills its own shell, so there is no exit code to report and the status alone tells
  // of the failure.
  EXPECT_EQ(results[2].exit_code, std::nullopt);  // ended by a signal

  // The whole struct is compared, so the fields left out here, such as the exit code, must hold
  // their defaults.
  const RustAuditCommandResult unsupported{
      .name = "miri", .command = "unsupported", .status = "failed", .log_excerpt = "unsupported Rust check"};
  EXPECT_EQ(results[3], unsupported);

  EXPECT_EQ(results[4].status, "passed");
  EXPECT_EQ(results[4].log_excerpt, "warning: only on stderr\n");
  // The number counts stored logs, not places in the list: miri ran nothing and has no log, so the
  // fifth result holds log 4.
  EXPECT_EQ(results[4].log_artifact_id, "cargo_check_log_4");
}

TEST(RunChecks, ClearedEnvironmentLimitsAndNoStandardInput) {
  test_support::TempDir rustup;
  // Prints, in this order, the environment, the soft and hard CPU limits, the file size and memory
  // limits, where standard input points, and the working directory.
  const std::string script = R"(env | sort
ulimit -St; ulimit -Ht; ulimit -f; ulimit -v
readlink /proc/self/fd/0
pwd
)";
  FakeCargo cargo(script, {{"RUSTUP_HOME", rustup.path().string()},
                           {"RUSTUP_TOOLCHAIN", "stable"},
                           {"ZARN_SECRET", "never passed on"},
                           {"ZARN_RUST_AUDIT_MEMORY_LIMIT_BYTES", "1073741824"},
                           {"ZARN_RUST_AUDIT_FILE_SIZE_LIMIT_BYTES", "1048576"}});
  const auto root = cargo.rig.sandbox.root().string();
  auto results = cargo.run(request_for({"cargo_check"}, 5));
  ASSERT_EQ(results.size(), 1u);
  // The full output is compared, so a variable that slipped through, such as ZARN_SECRET, would
  // show up. The CPU limits are 5 + 10 = 15 seconds. ulimit -f counts blocks of 512 bytes, so
  // 1048576 / 512 = 2048; ulimit -v counts units of 1024 bytes, so 1073741824 / 1024 = 1048576.
  EXPECT_EQ(results[0].log_excerpt, "CARGO_HOME=" + root + "/.cargo\n"
                                    "CARGO_NET_OFFLINE=true\n"
                                    "CARGO_TARGET_DIR=" + root + "/target\n"
                                    "HOME=" + root + "/.home\n"
                                    "PATH=" + cargo.bin.path().string() + ":/usr/bin:/bin\n"
                                    "PWD=" + root + "\n"
                                    "RUSTUP_HOME=" + rustup.path().string() + "\n"
                                    "RUSTUP_TOOLCHAIN=stable\n"
                                    "RUST_BACKTRACE=0\n"
                                    "15\n15\n2048\n1048576\n"
                                    "/dev/null\n" + root + "\n");

  // A network other than "disabled" leaves cargo online; without the variables no limit is set.
  FakeCargo online("env | grep -c CARGO_NET_OFFLINE; ulimit -v; ulimit -f\n");
  auto request = request_for({"cargo_check"});
  request.options.network = "enabled";
  // The leading 0 is grep's count of matching lines, so the variable is absent and not merely
  // empty.
  EXPECT_EQ(online.run(request)[0].log_excerpt, "0\nunlimited\nunlimited\n");
}

// rustup's proxies would take the toolchain from a toolchain file in or above the sandbox, whose
// `path` runs programs of its own choosing: the checks are told the one the agent resolved, its
// own setting first, then the channel the tree's own file names when that one is installed,
// else rustup's default.
TEST(RunChecks, TheToolchainIsTheAgentsOrTheRepositorysInstalledChannel) {
  // The fake cargo prints just the toolchain it was told, so each log is the choice itself.
  const auto with_rustup = [](const std::string& rustup_script, config::Environment::Variables extra) {
    auto cargo = std::make_unique<FakeCargo>("echo \"$RUSTUP_TOOLCHAIN\"\n", std::move(extra));
    test_support::write_file(cargo->bin / "rustup", "#!/bin/sh\n" + rustup_script);
    fs::permissions(cargo->bin / "rustup", fs::perms::owner_all);
    return cargo;
  };
  // Installed: stable (the default) and nightly.
  const std::string rustup = R"([ "$PWD" = / ] || exit 9
case "$*" in
  default) echo 'stable-x86_64-unknown-linux-gnu (default)' ;;
  "which --toolchain nightly cargo") echo /rustup/toolchains/nightly/bin/cargo ;;
  *) echo "error: toolchain '$3' is not installed" >&2; exit 1 ;;
esac
)";
  // The script reports the default with " (default)" behind it, and the checks must get the name
  // alone. The line feed comes from the echo in the fake cargo.
  const std::string stable = "stable-x86_64-unknown-linux-gnu\n";
  const std::string nightly_file = "[toolchain]\nchannel = \"nightly\"\ncomponents = [\"clippy\"]\n";
  // The rustup script exits with 9 unless it runs in /, so asking it from inside the tree would
  // fail the cases that need its answer. A channel from the tree counts if "which" finds its
  // cargo: nightly passes, beta falls back to stable. A path key, or a channel shaped like a path
  // or an option, falls back too. With both files present, the plain rust-toolchain wins. In the
  // last case rustup fails outright, yet the agent's own setting is enough.
  const struct {
    std::string rustup;
    config::Environment::Variables agent;
    std::map<std::string, std::string> tree;
    std::string log;
  } cases[] = {
      {rustup, {}, {}, stable},
      {rustup, {}, {{"rust-toolchain.toml", nightly_file}}, "nightly\n"},
      {rustup, {}, {{"rust-toolchain", "nightly\n"}}, "nightly\n"},
      {rustup, {}, {{"rust-toolchain", "nightly"}, {"rust-toolchain.toml", "[toolchain]\nchannel = \"beta\"\n"}}, "nightly\n"},
      {rustup, {}, {{"rust-toolchain.toml", "[toolchain]\nchannel = \"beta\"\n"}}, stable},  // not installed
      {rustup, {}, {{"rust-toolchain.toml", nightly_file + "path = \"/proc/self/cwd/tools\"\n"}}, stable},
      {rustup, {}, {{"rust-toolchain.toml", "[toolchain]\npath = \"tools\"\n"}}, stable},
      {rustup, {}, {{"rust-toolchain.toml", "[toolchain]\nchannel = \"../tools\"\n"}}, stable},
      {rustup, {}, {{"rust-toolchain", "--help"}}, stable},
      {rustup, {{"RUSTUP_TOOLCHAIN", "1.80.0"}}, {{"rust-toolchain.toml", nightly_file}}, "1.80.0\n"},
      {"exit 1\n", {{"RUSTUP_TOOLCHAIN", "beta"}}, {}, "beta\n"},
  };
  for (const auto& c : cases) {
    const auto cargo = with_rustup(c.rustup, c.agent);
    for (const auto& [file, content] : c.tree) cargo->rig.write(file, content);
    // Two checks are run to show that the chosen toolchain reaches the second as well as the
    // first.
    const auto results = cargo->run(request_for({"cargo_check", "fmt"}));
    ASSERT_EQ(results.size(), 2u);
    for (const auto& result : results) {
      EXPECT_EQ(result.log_excerpt, c.log) << (c.tree.empty() ? "" : c.tree.begin()->second);
    }
  }
  // A rustup that names no toolchain leaves the checks none to run with.
  for (const char* script : {"echo 'error: no default toolchain configured' >&2; exit 1\n", "echo none\n"}) {
    // The first script fails; the second exits with 0 but prints "none", so a successful exit
    // alone is not enough to accept the answer.
    const auto cargo = with_rustup(script, {});
    // An unresolved toolchain is thrown out of run_checks, unlike a cargo that cannot start, which
    // becomes a failed result.
    const std::string failure = test_support::error_text([&] { cargo->run(request_for({"cargo_check"})); });
    EXPECT_TRUE(failure.starts_with("resolve the Rust toolchain: rustup default gave no toolchain")) << failure;
  }
}

TEST(ToolchainFileChannel, OnlyAPlainChannelWithoutAPath) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"nightly\n", "nightly"},
      {"  nightly-2024-05-01  ", "nightly-2024-05-01"},
      {"[toolchain]\nchannel = \"1.79.0\" # pinned\nprofile = \"minimal\"\n", "1.79.0"},
      {"# tools\n[toolchain]\ncomponents = [\n  \"rustfmt\",\n]\n'channel' = 'beta'\n", "beta"},
      {"[toolchain]\nchannel = \"nightly\"\npath = \"/opt/rust\"\n", std::nullopt},
      {"[other]\nchannel = \"nightly\"\n", std::nullopt},
      {"[toolchain]\nchannel = \"/opt/rust\"\n", std::nullopt},
      {"[toolchain]\nchannel = \"-Zflag\"\n", std::nullopt},
      {"[toolchain]\nchannel = \"night\\u006cy\"\n", std::nullopt},
      {"[toolchain]\nchannel = nightly\n", std::nullopt},
      {"../bin", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [content, channel] : cases) EXPECT_EQ(toolchain_file_channel(content), channel) << content;
}

TEST(RunChecks, TimeLimitKillsTheWholeGroup) {
  // The CPU limit is the time limit plus 10; the output comes first, then a line feed and the message.
  FakeCargo cargo("ulimit -t; sleep 1000 & echo $! > sleeper.pid; wait\n");
  const auto results = cargo.run(request_for({"cargo_check"}, 4));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].status, "timed_out");
  EXPECT_EQ(results[0].exit_code, std::nullopt);
  EXPECT_EQ(results[0].log_excerpt, "14\n\ncommand timed out after 4s");
  EXPECT_GE(results[0].duration_ms, 4000u);
  // The sleep is a child of the script's shell, so killing the shell alone would leave it running.
  EXPECT_TRUE(test_support::stops_running(cargo.at("sleeper.pid")));

  // The limit 0 still waits one second; silent until killed, the log is the message alone.
  FakeCargo zero("exec sleep 1000\n");
  const auto at_zero = zero.run(request_for({"cargo_check"}, 0));
  EXPECT_EQ(at_zero[0].status, "timed_out");
  // The message quotes the limit as requested, 0s, although the wait lasted at least a second.
  EXPECT_EQ(at_zero[0].log_excerpt, "command timed out after 0s");
  EXPECT_GE(at_zero[0].duration_ms, 1000u);
}

// A check whose program leaves a daemon behind (setsid puts it out of the program's group) is
// judged by the program's own exit, at once, and the daemon goes with it.
TEST(RunChecks, ADetachedDescendantNeitherHoldsTheCheckNorOutlivesIt) {
  // exec keeps the process id, so the file names the sleep itself. The until loop holds the script
  // back until that id is written; otherwise it could exit before the daemon has left its group.
  FakeCargo cargo(
      "setsid sh -c 'echo $$ > sleeper.pid; exec sleep 120' & until [ -s sleeper.pid ]; do sleep 0.01; done\n"
      "echo checked\n");
  const auto results = cargo.run(request_for({"cargo_check"}, 20));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].status, "passed");
  EXPECT_EQ(results[0].exit_code, 0);
  EXPECT_EQ(results[0].log_excerpt, "checked\n");
  // The daemon inherits standard output and would hold it open for 120 seconds, so waiting for the
  // output to end would use up the 20-second limit and break this bound.
  EXPECT_LT(results[0].duration_ms, 15000u);
  EXPECT_TRUE(test_support::stops_running(cargo.at("sleeper.pid")));
}

TEST(RunChecks, OutputWithoutEndIsBounded) {
  // Two-byte characters printed without end: the log keeps what fits, cut on a character boundary.
  FakeCargo cargo("exec yes é\n");
  const auto results = cargo.run(request_for({"cargo_check"}, 1));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].status, "timed_out");
  const std::string log = cargo.artifact(results[0]);
  // Each line takes 3 bytes and 87381 * 3 = 262143; one byte more would be the first half of an
  // "é" and make the UTF-8 check below fail.
  EXPECT_EQ(log.size(), 262143u);  // 87381 whole "é\n", the next character not split
  EXPECT_TRUE(json::utf8::is_valid(log));
  EXPECT_EQ(log.substr(0, 6), "é\né\n");
  // The excerpt is cut much shorter than the artifact: 12000 / 3 = 4000 lines.
  EXPECT_EQ(results[0].log_excerpt.size(), 12000u);
}

TEST(RunChecks, StopSignalCancelsTheRunningCheckAndTheRest) {
  FakeCargo cargo("sleep 1000 & echo $! > sleeper.pid; wait\n");
  auto [tx, rx] = StopChannel::channel(0);
  Stop stop(std::move(rx), 0);
  // The limit of 60 seconds is far beyond the stop signal, so a check that misses the signal shows
  // up as timed_out.
  const auto request = request_for({"cargo_check", "cargo_test", "fmt"}, 60);
  // The stop comes after 50 + 150 = 200 ms. It sends 2 because any value other than 0 has to count
  // as a stop.
  auto signal_later = [](StopChannel::Sender& sender) -> asio::awaitable<void> {
    co_await async::sleep_for(50ms);
    sender.send(0);  // a change that still says "go on" stops nothing
    co_await async::sleep_for(150ms);
    sender.send(2);
  };
  // The captures live in the lambda object, not in the coroutine. The temporary lasts until
  // run_async returns, so they stay valid throughout.
  const auto [results] = run_async([&]() -> asio::awaitable<std::tuple<std::vector<RustAuditCommandResult>>> {
    // && resumes once both sides have finished, so the sender is still in use while the checks
    // run.
    auto both = co_await (cargo.rig.sandbox.run_checks(request, stop) && signal_later(tx));
    co_return std::tuple(std::move(both));
  }());
  // Three checks were asked for: the running one is cancelled, the next is reported as not
  // started, and fmt gets no result.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].status, "cancelled");
  EXPECT_EQ(results[0].log_excerpt, "command cancelled by control plane");
  EXPECT_LT(results[0].duration_ms, 60000u);
  EXPECT_TRUE(test_support::stops_running(cargo.at("sleeper.pid")));
  const RustAuditCommandResult not_started{.name = "cargo_test",
                                           .command = "cancelled before command start",
                                           .status = "cancelled",
                                           .log_excerpt = "Rust audit job was cancelled before this check started."};
  EXPECT_EQ(results[1], not_started);

  // A rustup that hangs while it names the toolchain holds the stop up no more than a check does.
  FakeCargo hung_rustup("echo ran\n");
  test_support::write_file(hung_rustup.bin / "rustup", "#!/bin/sh\nexec sleep 1000\n");
  fs::permissions(hung_rustup.bin / "rustup", fs::perms::owner_all);
  auto [rustup_tx, rustup_rx] = StopChannel::channel(0);
  Stop rustup_stop(std::move(rustup_rx), 0);
  const auto [during_rustup] = run_async([&]() -> asio::awaitable<std::tuple<std::vector<RustAuditCommandResult>>> {
    auto both = co_await (hung_rustup.rig.sandbox.run_checks(request, rustup_stop) && signal_later(rustup_tx));
    co_return std::tuple(std::move(both));
  }());
  ASSERT_EQ(during_rustup.size(), 2u);
  // The stop arrived while rustup was still hanging, yet it is the first check that carries the
  // cancelled status.
  EXPECT_EQ(during_rustup[0].status, "cancelled");
  EXPECT_LT(during_rustup[0].duration_ms, 30000u);
  EXPECT_EQ(during_rustup[1], not_started);

  // A stop signal whose sender is gone still leaves the time limit.
  auto [gone_tx, gone_rx] = StopChannel::channel(0);
  // The sender is moved into a scope that ends at once, so the channel is closed before the run
  // starts.
  Stop orphaned(std::move(gone_rx), 0);
  { auto dropped = std::move(gone_tx); }
  // A closed channel must not be taken for a stop: the result has to be timed_out, not cancelled.
  const auto timed = run_async(cargo.rig.sandbox.run_checks(request_for({"cargo_check"}, 1), orphaned));
  EXPECT_EQ(timed[0].status, "timed_out");
}

TEST(RunChecks, ResultsThatNoCommandProduced) {
  FakeCargo cargo("touch ran\n");
  auto request = request_for({"cargo_check"});
  request.options.require_lockfile = true;
  const RustAuditCommandResult lockfile{
      .name = "cargo_lockfile",
      .command = "Cargo.lock required",
      .status = "failed",
      .log_excerpt = "Rust audit policy requires Cargo.lock, but no Cargo.lock was present at the repository root."};
  // The missing lockfile is the single result, and it takes the place of the requested check.
  EXPECT_EQ(cargo.run(request), std::vector<RustAuditCommandResult>{lockfile});

  // Options cargo would read as its own never reach it (the pipeline ends such a request first).
  request.options.require_lockfile = false;
  request.cargo.test_filter = "--config=build.rustc-wrapper='/bin/sh'";
  EXPECT_NE(test_support::error_text([&] { cargo.run(request); }).find("refused the cargo option test_filter"),
            std::string::npos);
  // The script creates the file ran whenever it starts, so its absence also speaks for the
  // lockfile run above.
  EXPECT_FALSE(fs::exists(cargo.at("ran")));

  // Stopped before it starts: the first check says so, the rest get nothing.
  EXPECT_EQ(cargo.run(request_for({"fmt", "cargo_check"}), 1).size(), 1u);
  EXPECT_FALSE(fs::exists(cargo.at("ran")));
}

TEST(RunChecks, AProgramThatCannotStartIsAFailedResult) {
  test_support::TempDir empty;
  // The search path holds one empty directory, so no cargo can be found. FakeCargo is not used, as
  // it would add its own.
  testing::SandboxRig rig({{"PATH", empty.path().string()}});
  auto [tx, rx] = StopChannel::channel(0);
  Stop stop(std::move(rx), 0);
  const auto results = run_async(rig.sandbox.run_checks(request_for({"fmt", "cargo_check"}), stop));
  // A check that cannot start does not end the run; the second one is still tried and reported.
  ASSERT_EQ(results.size(), 2u);
  for (const auto& result : results) {
    EXPECT_EQ(result.status, "failed");
    EXPECT_EQ(result.log_excerpt, "failed to run command: No such file or directory");
    // There was no output to store, so the excerpt carries the start error and no artifact is
    // made.
    EXPECT_EQ(result.log_artifact_id, std::nullopt);
  }
}

}  // namespace
}  // namespace zarn::rust_audit
