#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "src/openclaw/podman_operations.hpp"
#include "src/openclaw/runtime_container.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/fake_openclaw_host.hpp"
#include "tests/support/log_capture.hpp"

namespace zarn::openclaw {
namespace {

using test_support::error_text;
using test_support::FakeOpenClawHost;

// Searched for in the log both ways: absent after a normal run, present after a fallback.
constexpr std::string_view kScopeWarning = "falling back to direct execution";

// An unset scope leaves the variable out, which is not the same input as an empty string.
// INVOCATION_ID is what systemd sets for the services it starts, and it marks the agent as running
// under systemd here.
config::Environment scope_environment(std::optional<std::string> scope, bool under_systemd) {
  config::Environment::Variables variables;
  if (scope) variables["ZARN_OPENCLAW_PODMAN_SYSTEMD_SCOPE"] = *scope;
  if (under_systemd) variables["INVOCATION_ID"] = "0123456789abcdef";
  return config::Environment::fixed(std::move(variables));
}

TEST(OpenClawPodmanScope, RequiredOnlyForTheDemandingWords) {
  // Words are trimmed and matched in any case, but only whole: "yes" counts and "y" does not.
  // Unset, empty and "auto" leave the scope optional.
  const struct {
    std::optional<std::string> value;
    bool required;
  } cases[] = {{std::nullopt, false}, {"", false},   {" Required ", true}, {"TRUE", true}, {"1", true},
               {"on", true},          {"yes", true}, {"auto", false},      {"y", false},   {"never", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(openclaw_podman_systemd_scope_required(scope_environment(c.value, false)), c.required)
        << c.value.value_or("(unset)");
  }
}

// Which program a container command reaches for each setting of the scope switch.
TEST(OpenClawPodmanScope, RunAndStartGoThroughTheScopeWhenTheAgentRunsUnderSystemd) {
  using Args = std::vector<std::string>;
  // run uses a new name because openclaw-x already exists in each host below; start and rm refer
  // to that one.
  const Args run{"run", "-d", "--name", "openclaw-y", "img@sha256:1", "sleep", "infinity"};
  const Args start{"start", "openclaw-x"};
  const Args rm{"rm", "-f", "openclaw-x"};
  // Unset, empty and "auto" use the scope only under systemd, and "never" or "disabled" turn it
  // off even there. "required" uses it without systemd too, but rm stays direct in both of its
  // rows, so the kind of command is decided apart from the switch.
  const struct {
    std::optional<std::string> scope;
    bool under_systemd;
    Args command;
    bool through_scope;
  } cases[] = {
      {std::nullopt, false, run, false}, {std::nullopt, true, start, true}, {"", true, start, true},
      {"auto", true, run, true},         {"never", true, run, false},       {" Disabled ", true, start, false},
      {"required", false, start, true},  {"required", true, rm, false},     {std::nullopt, true, rm, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope.value_or("(unset)") + " " + c.command.front());
    // A new host for each row, so the recorded calls belong to that row alone.
    FakeOpenClawHost host;
    host.add_container("openclaw-x", {}, host.state_dir(), false);
    test_support::LogCapture log;
    run_openclaw_podman_status(host.podman_path(), c.command, host.tools(scope_environment(c.scope, c.under_systemd)));
    const auto scoped = host.calls_of("systemd-run");
    // Stops the row on a wrong count, because front() below needs one recorded call.
    ASSERT_EQ(scoped.size(), c.through_scope ? 1u : 0u);
    if (c.through_scope) {
      // The podman path and the untouched command follow the scope options. Delegate=yes leaves
      // the scope's control groups for podman to manage.
      Args expected{"--user", "--scope", "--quiet", "--collect", "--property=Delegate=yes", host.podman_path()};
      expected.insert(expected.end(), c.command.begin(), c.command.end());
      EXPECT_EQ(scoped.front(), expected);
    }
    EXPECT_EQ(host.calls_of("podman"), std::vector<Args>{c.command});
    EXPECT_EQ(log.text().find(kScopeWarning), std::string::npos);
  }
}

TEST(OpenClawPodmanScope, FailedScopeFallsBackOnceUnlessTheScopeIsRequired) {
  FakeOpenClawHost host;
  host.add_container("openclaw-x", {}, host.state_dir(), false);
  // Stays in force for both halves of this test; clear_calls() below is followed by the same
  // failure.
  host.fail("systemd-run", "Failed to connect to bus: No medium found\n");

  test_support::LogCapture log;
  // With the switch unset under systemd, the scope is tried but not demanded.
  run_openclaw_podman_status(host.podman_path(), {"start", "openclaw-x"}, host.tools(scope_environment(std::nullopt, true)));
  EXPECT_EQ(host.calls_of("systemd-run").size(), 1u);
  // Exactly one direct run follows the failed scope.
  EXPECT_EQ(host.calls_of("podman"), (std::vector<std::vector<std::string>>{{"start", "openclaw-x"}}));
  EXPECT_NE(log.text().find("failed to launch persistent OpenClaw Podman command in a systemd scope; " +
                            std::string(kScopeWarning)),
            std::string::npos);
  // The reason printed by systemd-run is kept in the warning, not lost in the fallback.
  EXPECT_NE(log.text().find("No medium found"), std::string::npos);

  // Without this the podman call made by the fallback would still be listed, and the last check
  // would fail.
  host.clear_calls();
  // Under a required scope the same failure becomes an error. Its text names the wrapped command
  // with a plain "podman" and leaves out the scope's other options.
  EXPECT_EQ(error_text([&] {
              run_openclaw_podman_status(host.podman_path(), {"start", "openclaw-x"},
                                         host.tools(scope_environment(" Required ", false)));
            }),
            "systemd-run --user --scope podman start openclaw-x failed: Failed to connect to bus: No medium found");
  // The command must not have run outside the scope.
  EXPECT_TRUE(host.calls_of("podman").empty());
}

// A program that ran and failed is reported as "failed:" with its output, trimmed of the final
// newline. One that could not be started gives "failed to execute" and the system's error text.
TEST(OpenClawPodmanStatus, FailuresCarryTheCommandAndItsOutput) {
  FakeOpenClawHost host;
  host.fail("start", "Error: no such container openclaw-x\n");
  EXPECT_EQ(error_text([&] { run_openclaw_podman_status(host.podman_path(), {"start", "openclaw-x"}, host.tools()); }),
            "podman start openclaw-x failed: Error: no such container openclaw-x");
  // The word "podman" in the text is literal, whatever program the path names.
  EXPECT_EQ(error_text([] { run_openclaw_podman_status("/nonexistent/bin/podman-4", {"rm", "-f", "c"}, {}); }),
            "failed to execute podman rm -f c: No such file or directory");
}

TEST(OpenClawContainerLabels, ReadsAbsentValuesAsNone) {
  FakeOpenClawHost host;
  // One label with a value and one that is present but empty; the third name asked for below is
  // not set at all.
  host.add_container("openclaw-x", {{"com.zarn.openclaw.image_digest", "img@sha256:1"}, {"com.zarn.openclaw.cgroups", ""}},
                     host.state_dir(), true);
  EXPECT_EQ(read_openclaw_container_label(host.podman_path(), "openclaw-x", kImageDigestLabel), "img@sha256:1");
  EXPECT_EQ(read_openclaw_container_label(host.podman_path(), "openclaw-x", kCgroupsLabel), std::nullopt);  // empty
  EXPECT_EQ(read_openclaw_container_label(host.podman_path(), "openclaw-x", "com.zarn.openclaw.other"),
            std::nullopt);  // "<no value>"
  // The label name is quoted inside index because it contains dots, which a plain template path
  // would read as nested fields. The container name comes last.
  const std::vector<std::string> expected{"inspect", "--format", "{{ index .Config.Labels \"com.zarn.openclaw.image_digest\" }}",
                                          "openclaw-x"};
  EXPECT_EQ(host.calls_of("podman").front(), expected);

  // A missing container is an error, unlike a missing label, so a caller cannot take "no
  // container" for "no label".
  EXPECT_EQ(error_text([&] { read_openclaw_container_label(host.podman_path(), "openclaw-y", kCgroupsLabel); }),
            "podman inspect openclaw-y failed: Error: no container with name or ID \"openclaw-y\" found: no such container");
  EXPECT_EQ(error_text([] { read_openclaw_container_label("/nonexistent/podman", "openclaw-y", kCgroupsLabel); }),
            "failed to inspect OpenClaw container openclaw-y: No such file or directory");
}

// Here a container that is not there and a podman that cannot be started both give false without
// an error, where reading a label would throw.
TEST(OpenClawContainerLabels, ExistenceTestTreatsEveryFailureAsAbsent) {
  FakeOpenClawHost host;
  host.add_container("openclaw-x", {}, host.state_dir(), false);
  EXPECT_TRUE(openclaw_container_exists(host.podman_path(), "openclaw-x"));
  EXPECT_FALSE(openclaw_container_exists(host.podman_path(), "openclaw-y"));
  EXPECT_FALSE(openclaw_container_exists("/nonexistent/podman", "openclaw-x"));
}

// A container made before the current first process (podman's --init, or a bare "sleep
// infinity") carries no first-process label and is replaced like one made for another image.
TEST(OpenClawContainerLabels, RecreateUnlessTheImageCgroupsAndFirstProcessLabelsMatch) {
  const std::string image = "registry/openclaw@sha256:aa";
  const std::string first(kFirstProcess);
  // After the two matching rows, each row spoils one label, either missing or holding another
  // value, so each of the three is shown to force a new container on its own.
  const struct {
    std::optional<std::string> image_label;
    std::optional<std::string> cgroups_label;
    std::optional<std::string> first_process_label;
    bool recreate;
  } cases[] = {
      {image, "split", first, false},
      {image + " ", " split\n", " " + first + "\n", false},  // labels are compared trimmed
      {std::nullopt, "split", first, true},
      {"registry/openclaw@sha256:bb", "split", first, true},
      {image, std::nullopt, first, true},
      {image, "enabled", first, true},
      {image, "split", std::nullopt, true},
      {image, "split", "catatonit", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(openclaw_container_requires_recreate(c.image_label, c.cgroups_label, c.first_process_label, image),
              c.recreate)
        << c.image_label.value_or("(none)") << " / " << c.cgroups_label.value_or("(none)") << " / "
        << c.first_process_label.value_or("(none)");
  }
}

TEST(OpenClawCommandFailure, ShowsTheStreamsThatSaidSomething) {
  // A stream holding only white space counts as silent. Headings appear only when both streams
  // spoke, with stderr first; a single stream is shown bare.
  const struct {
    std::string out;
    std::string err;
    std::string rendered;
  } cases[] = {
      {" \n", "\t", "no stdout or stderr"},
      {"", " denied \n", "denied"},
      {"created\n", "", "created"},
      {" out ", " err ", "stderr:\nerr\n\nstdout:\nout"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_command_failure(c.out, c.err), c.rendered);
  // Long output is cut to 12000 characters, so 20000 letters do not all end up in an error
  // message.
  EXPECT_EQ(render_command_failure(std::string(20000, 'o'), "").size(), 12000u);
}

}  // namespace
}  // namespace zarn::openclaw
