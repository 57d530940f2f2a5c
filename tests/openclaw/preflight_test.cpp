/*
 * Builds OpenClaw runtime supervisors against a fake host and checks how each one comes out:
 * absent when the feature is off, healthy, or present but unhealthy with an error text. Preflight
 * runs while the supervisor is being constructed, so each test arranges the fake host and its
 * settings first, then builds, then reads the health, the last error and the commands the fake
 * recorded. The recorded calls show how far the checks got, and the captured log shows that a
 * failure was also reported. Two helpers are tested directly as well: recognising an encrypted
 * root and cutting an overlong error text.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/json/utf8.hpp"
#include "core/models/job_failure.hpp"
#include "src/openclaw/runtime_supervisor.hpp"
#include "tests/support/fake_openclaw_host.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_async.hpp"

namespace zarn::openclaw {
namespace {

namespace fs = std::filesystem;
using test_support::FakeOpenClawHost;

// Runs the whole preflight before it returns, with the fake host's tools in place of the real
// ones. The result is null only for a disabled host; a failed check still gives an object, which
// carries the error.
std::shared_ptr<OpenClawRuntimeSupervisor> build_host(const FakeOpenClawHost& host, const config::Cli& cli) {
  return OpenClawRuntimeSupervisor::from_config(cli, test_support::test_runtime().executor(), host.tools());
}

TEST(OpenClawPreflight, DisabledHostIsAbsentAndTouchesNothing) {
  FakeOpenClawHost host;
  config::Cli cli = host.cli();
  cli.openclaw_runtime_host_enabled = false;
  EXPECT_EQ(build_host(host, cli), nullptr);
  EXPECT_FALSE(fs::exists(host.runtime_root()));
  EXPECT_TRUE(host.calls().empty());
}

TEST(OpenClawPreflight, PassingHostIsHealthyWithAPrivateRoot) {
  FakeOpenClawHost host;
  // 100 MB is below the accepted minimum, so the setting is raised to 256 instead of failing the
  // preflight.
  const auto supervisor = build_host(host, host.cli({"--openclaw-memory-mb", "100"}));
  ASSERT_NE(supervisor, nullptr);
  EXPECT_TRUE(supervisor->healthy());
  EXPECT_EQ(supervisor->last_error(), std::nullopt);
  EXPECT_EQ(supervisor->config().memory_mb, 256u);
  EXPECT_EQ(test_support::file_mode(host.runtime_root()), 0700u);
  // The order matters to the failure cases below: a failed version probe leaves one podman call,
  // and a rejected rootless answer leaves two.
  const std::vector<std::vector<std::string>> expected{{"--version"}, {"info", "--format", "{{.Host.Security.Rootless}}"}};
  EXPECT_EQ(host.calls_of("podman"), expected);
  EXPECT_TRUE(host.calls_of("findmnt").empty());  // the encryption rule is off
  EXPECT_TRUE(test_support::run_async(supervisor->inventory()).empty());
}

// Each failing host, the error it is left with, and the podman calls made before the check
// stopped (the checks run in order and stop at the first failure).
TEST(OpenClawPreflight, EachFailedStepLeavesAnUnhealthyHostWithItsMessage) {
  struct Case {
    std::string name;
    // Changes the fake host, the settings or both before the supervisor is built.
    std::function<void(FakeOpenClawHost&, config::Cli&)> arrange;
    // Takes the host because a message may contain its runtime root, which is known only once that
    // case's host exists.
    std::function<std::string(const FakeOpenClawHost&)> error;
    std::size_t podman_calls;
  };
  // Wraps a message that does not depend on the host. The text is captured by value because the
  // returned lambda outlives this call.
  const auto fixed = [](std::string text) { return [text](const FakeOpenClawHost&) { return text; }; };
  const std::vector<Case> cases{
      {"blank podman path", [](auto&, config::Cli& cli) { cli.openclaw_podman_path = "  "; },
       fixed("ZARN_OPENCLAW_PODMAN_PATH must not be empty"), 0},
      {"image not pinned, podman absent",
       [](auto&, config::Cli& cli) {
         // Two faults at once: the image message must win, which shows that the image is checked
         // before podman is executed.
         cli.openclaw_image = "";
         cli.openclaw_podman_path = "/nonexistent/podman";
       },
       fixed("ZARN_OPENCLAW_IMAGE must be digest-pinned with @sha256:"), 0},
      {"image with a tag", [](auto&, config::Cli& cli) { cli.openclaw_image = "registry/openclaw:latest"; },
       fixed("ZARN_OPENCLAW_IMAGE must be digest-pinned with @sha256:"), 0},
      {"no cgroups v2", [](FakeOpenClawHost& host, auto&) { fs::remove(host.tools().cgroup_controllers); },
       fixed("OpenClaw runtime host requires cgroups v2"), 0},
      {"podman missing", [](auto&, config::Cli& cli) { cli.openclaw_podman_path = "/nonexistent/podman"; },
       fixed("failed to execute /nonexistent/podman: No such file or directory"), 0},
      {"version probe fails", [](FakeOpenClawHost& host, auto&) { host.fail("--version", "broken\n"); },
       fixed("podman --version failed"), 1},
      {"rootful podman", [](FakeOpenClawHost& host, auto&) { host.set_rootless_answer("false\n"); },
       fixed("OpenClaw runtime host requires rootless Podman"), 2},
      {"rootless answer in capitals", [](FakeOpenClawHost& host, auto&) { host.set_rootless_answer("True\n"); },
       fixed("OpenClaw runtime host requires rootless Podman"), 2},
      {"info fails", [](FakeOpenClawHost& host, auto&) { host.fail("info", "no socket\n"); },
       fixed("OpenClaw runtime host requires rootless Podman"), 2},
      {"plain disk with the encryption rule",
       [](FakeOpenClawHost& host, config::Cli& cli) {
         // With the rule on, the root is judged only after both podman probes have passed, hence
         // two podman calls in this case.
         cli.openclaw_require_encrypted_root = true;
         host.set_mount("/dev/sda1 ext4\n");
       },
       [](const FakeOpenClawHost& host) {
         return "OpenClaw runtime root " + host.runtime_root().string() +
                " is not verified as encrypted; use encrypted host storage or set "
                "ZARN_OPENCLAW_REQUIRE_ENCRYPTED_ROOT=false for development";
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh host for each case keeps recorded calls and arranged failures from leaking into the
    // next one.
    FakeOpenClawHost host;
    config::Cli cli = host.cli();
    c.arrange(host, cli);
    // Must exist before the build, since the failure is logged during construction.
    test_support::LogCapture log;
    const auto supervisor = build_host(host, cli);
    // Unlike a disabled host, a failed one is not null, so its error can still be reported. A
    // failed assertion here ends the whole test, not just this case.
    ASSERT_NE(supervisor, nullptr);
    EXPECT_FALSE(supervisor->healthy());
    EXPECT_EQ(supervisor->last_error(), c.error(host));
    EXPECT_EQ(host.calls_of("podman").size(), c.podman_calls);
    EXPECT_NE(log.text().find("OpenClaw runtime host preflight failed"), std::string::npos);
    // The unhealthy host keeps its settings for the capability report and serves nothing.
    EXPECT_FALSE(supervisor->node_capabilities().healthy);
    EXPECT_EQ(supervisor->node_capabilities().last_error, c.error(host));
    EXPECT_TRUE(test_support::run_async(supervisor->inventory()).empty());
  }
}

// A hung probe ends at the limit, and the jobs the host then fails are the host's fault, not
// time-outs of the jobs.
TEST(OpenClawPreflight, HungProbeEndsAtTheLimitAndFailsJobsAsTheHosts) {
  using namespace std::chrono_literals;
  FakeOpenClawHost host;
  // Set before construction, because the version probe runs inside from_config.
  host.hang("--version");
  // The tools are copied so that the limit can be changed; build_host would pass the fake's tools
  // unaltered.
  OpenClawHostTools tools = host.tools();
  tools.command_time_limit = 5s;  // time enough for the stand-in to record its hang under load
  const auto supervisor = OpenClawRuntimeSupervisor::from_config(host.cli(), test_support::test_runtime().executor(),
                                                                 std::move(tools));
  ASSERT_FALSE(supervisor->healthy());
  EXPECT_EQ(supervisor->last_error(), "podman --version failed: did not finish within 5 s");
  // Confirms that the probe really started and hung, so the error above comes from the limit and
  // not from a failed launch.
  EXPECT_TRUE(host.hung("--version"));

  std::exception_ptr refused;
  try {
    // An unhealthy host refuses a session by throwing, and the exception is kept so that it can be
    // classified as a failed job's would be.
    test_support::run_async(supervisor->ensure_runtime({.runtime_id = Uuid::random_v4()}, UtcTime::now()));
  } catch (...) {
    refused = std::current_exception();
  }
  ASSERT_TRUE(refused);
  const models::JobExecutionFailure failure = models::JobExecutionFailure::from_runtime_error(refused);
  EXPECT_EQ(failure.message, "OpenClaw runtime host is unavailable: podman --version failed: did not finish within 5 s");
  EXPECT_EQ(failure.failure_class, models::NodeJobFailureClass::RuntimeFailure);
}

TEST(OpenClawPreflight, RuntimeRootThatIsAFileStopsBeforePodman) {
  FakeOpenClawHost host;
  // A plain file at the root's path makes creating the folder fail, and the empty call list below
  // shows that this happens before any command is run.
  test_support::write_file(host.runtime_root(), "not a folder");
  const auto supervisor = build_host(host, host.cli());
  ASSERT_FALSE(supervisor->healthy());
  // Only the start is compared, because the rest is the system's own error text.
  EXPECT_TRUE(supervisor->last_error()->starts_with("failed to create OpenClaw runtime root " +
                                                    host.runtime_root().string() + ": "))
      << *supervisor->last_error();
  EXPECT_TRUE(host.calls().empty());
}

TEST(OpenClawPreflight, InvalidNetworkProfileReportsTheFallbackSettings) {
  FakeOpenClawHost host;
  test_support::LogCapture log;
  const auto supervisor =
      build_host(host, host.cli({"--openclaw-network-profile", "web", "--openclaw-memory-mb", "8192",
                                 "--openclaw-max-runtimes", "9"}));
  ASSERT_NE(supervisor, nullptr);
  EXPECT_FALSE(supervisor->healthy());
  EXPECT_EQ(supervisor->last_error(), "unsupported OpenClaw network profile 'web'");
  // One invalid setting discards the others too: the requested 8192 MB and 9 runtimes become the
  // fallback's 4096 and 1.
  EXPECT_EQ(supervisor->config(), fallback_openclaw_runtime_config());
  EXPECT_EQ(supervisor->config().max_runtimes, 1u);
  EXPECT_EQ(supervisor->config().memory_mb, 4096u);
  EXPECT_NE(log.text().find("OpenClaw runtime host config is invalid"), std::string::npos);
  EXPECT_TRUE(host.calls().empty());
}

TEST(OpenClawPreflight, EncryptedRootIsRecognisedByMarkerOrMount) {
  const struct {
    std::optional<std::string> mount;
    bool marker;
    bool encrypted;
    std::size_t findmnt_calls;
  } cases[] = {
      {std::nullopt, true, true, 0},  // the marker answers without findmnt
      {"/dev/mapper/vg-root ext4\n", false, true, 1},
      {"/dev/dm-3 xfs\n", false, true, 1},
      {"/dev/nvme0n1p2 CRYPTO_LUKS\n", false, true, 1},
      {"tank/home zfs\n", false, false, 1},
      {std::nullopt, false, false, 1},  // findmnt fails
  };
  for (const auto& c : cases) {
    FakeOpenClawHost host;
    // No supervisor is built in this test, so nothing else would create the root.
    fs::create_directories(host.runtime_root());
    if (c.marker) test_support::write_file(host.runtime_root() / ".encrypted-storage-ok", "");
    // The explicit optional gives both branches a common type. The view points into the case
    // table, which outlives the call.
    host.set_mount(c.mount ? std::optional<std::string_view>(*c.mount) : std::nullopt);
    EXPECT_EQ(openclaw_runtime_root_looks_encrypted(host.runtime_root(), host.tools()), c.encrypted);
    const auto findmnt = host.calls_of("findmnt");
    ASSERT_EQ(findmnt.size(), c.findmnt_calls);
    if (!findmnt.empty()) {
      // -T makes findmnt look up the file system that holds the path, so the root need not be a
      // mount point itself.
      const std::vector<std::string> expected{"-no", "SOURCE,FSTYPE", "-T", host.runtime_root().string()};
      EXPECT_EQ(findmnt.front(), expected);
    }
  }
  OpenClawHostTools missing;
  missing.findmnt = "/nonexistent/findmnt";
  // A findmnt that cannot be executed counts as not encrypted and does not throw.
  EXPECT_FALSE(openclaw_runtime_root_looks_encrypted("/", missing));
}

TEST(OpenClawPreflight, LongFailureTextIsCutOnACharacterBoundary) {
  // 2047 bytes of x put the two-byte character at bytes 2048 and 2049. A plain cut at 2048 would
  // keep half of it and leave invalid UTF-8, so the whole character goes and 2047 bytes remain.
  std::string message(2047, 'x');
  // The space after \xa9 also ends the hex escape; a hex digit such as "a" directly after it would
  // be read as part of the number.
  message += "\xc3\xa9 and more";  // a two-byte character straddling the limit
  // Builds the unhealthy state directly, without a fake host, so the message length is under the
  // test's control.
  const auto supervisor =
      OpenClawRuntimeSupervisor::unhealthy(fallback_openclaw_runtime_config(), message,
                                           test_support::test_runtime().executor());
  ASSERT_TRUE(supervisor->last_error());
  EXPECT_EQ(*supervisor->last_error(), std::string(2047, 'x'));
  EXPECT_FALSE(supervisor->healthy());
}

}  // namespace
}  // namespace zarn::openclaw
