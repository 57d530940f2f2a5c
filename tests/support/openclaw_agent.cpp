#include "tests/support/openclaw_agent.hpp"

#include "src/async/process_run.hpp"

namespace zarn::test_support {
namespace {

bool host_has_cgroups_v2() { return std::filesystem::exists("/sys/fs/cgroup/cgroup.controllers"); }

// Tries the mount in a throwaway namespace that vanishes with the shell, so the host's own
// /sys/fs/cgroup stays as it was.
bool can_fake_cgroups_v2() {
  try {
    return async::run_blocking({.program = "unshare",
                                .args = {"-m", "/bin/sh", "-c", "mount -t tmpfs tmpfs /sys/fs/cgroup"}},
                               {})
        .status.success();
  } catch (const std::exception&) {
    // A trial that throws instead of giving a status counts as unable.
    return false;
  }
}

}  // namespace

std::string openclaw_agent_image() { return "registry.example/openclaw@sha256:" + std::string(64, 'c'); }

bool openclaw_agent_can_run() { return host_has_cgroups_v2() || can_fake_cgroups_v2(); }

std::unique_ptr<AgentProcess> start_openclaw_agent(const FakeOpenClawHost& host, const NodeControlPlane& plane,
                                                   const std::filesystem::path& home,
                                                   const std::vector<std::string>& extra_args,
                                                   const std::vector<std::string>& extra_environment) {
  std::vector<std::string> args = {
      "run",
      "--api-base-url", plane.base_url(),
      "--session-file", (home / "session.json").string(),
      "--heartbeat-interval-secs", "1",
      "--claim-long-poll-timeout-secs", "1",
      "--poll-interval-secs", "0",
      "--shutdown-grace-secs", "1",
      "--shutdown-cancel-grace-secs", "1",
      "--openclaw-runtime-host-enabled",
      "--openclaw-image", openclaw_agent_image(),
      "--openclaw-runtime-root", host.runtime_root().string(),
      "--openclaw-max-runtimes", "2",
  };
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<std::string> environment = {
      "HOME=" + home.string(), "PATH=" + host.bin_dir().string() + ":/usr/bin:/bin", "NO_COLOR=1",
      "NO_PROXY=127.0.0.1", "ZARN_RUST_AUDIT_ENABLED=false", "ZARN_AGENT_GPU_TELEMETRY_ENABLED=false",
      "ZARN_NODE_ENROLLMENT_TOKEN=enroll-token",
      // Containers are started through the stand-in systemd-run, as under a user session.
      "ZARN_OPENCLAW_PODMAN_SYSTEMD_SCOPE=required"};
  environment.insert(environment.end(), extra_environment.begin(), extra_environment.end());
  if (host_has_cgroups_v2()) return std::make_unique<AgentProcess>(ZARN_AGENT_PATH, args, environment);
  // The shell gets the agent's path as $0 and its arguments as "$@", which keeps each argument
  // whole. The && chain starts no agent if the mount fails, and exec puts the agent in the shell's
  // place, so a signal to that process reaches the agent itself.
  std::vector<std::string> namespaced = {
      "-m", "/bin/sh", "-c",
      "mount -t tmpfs tmpfs /sys/fs/cgroup && : > /sys/fs/cgroup/cgroup.controllers && exec \"$0\" \"$@\"",
      ZARN_AGENT_PATH};
  namespaced.insert(namespaced.end(), args.begin(), args.end());
  return std::make_unique<AgentProcess>("/usr/bin/unshare", namespaced, environment);
}

}  // namespace zarn::test_support
