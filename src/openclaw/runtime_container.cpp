#include "src/openclaw/runtime_container.hpp"

#include <fmt/format.h>

#include "core/text/text.hpp"

namespace zarn::openclaw {
namespace {

// The container's first process, run by the image's own shell. The kernel gives the first
// process of a PID namespace only those signals from inside the namespace that it has a handler
// for (never SIGKILL or SIGSTOP), so with the signals a shell may handle ignored, nothing a tool
// command does (`kill 1`, `kill -HUP 1`, `kill -9 -1`, `killall sleep`) ends it, and the container
// with it. podman's --init would not do: its init hands every signal on to the container's
// command and exits when that command ends. `wait` reaps every child of the shell that ends,
// the orphans of killed tool commands that the kernel hands to it included; "sleep infinity"
// only gives it something to wait for, and is started again when a command kills it.
constexpr std::string_view kFirstProcessScript =
    "trap '' HUP INT QUIT ABRT USR1 USR2 PIPE ALRM TERM; while :; do sleep infinity & wait; done";

std::string openclaw_label(std::string_view key, std::string_view value) {
  return fmt::format("{}{}={}", kOpenClawLabelPrefix, key, value);
}

std::string_view container_network(OpenClawNetworkProfile profile) {
  // Package downloads and open egress share one network; the profiles differ in what the node
  // advertises and in the container's label.
  return profile == OpenClawNetworkProfile::DenyByDefault ? "none" : "slirp4netns:allow_host_loopback=false";
}

}  // namespace

std::string openclaw_container_name(const Uuid& runtime_id) { return "openclaw-" + runtime_id.to_string(); }

std::vector<std::string> openclaw_podman_run_args(const OpenClawRuntimeConfig& config, const Uuid& runtime_id,
                                                  std::string_view user_id_hash,
                                                  const std::filesystem::path& workspace_dir) {
  return {
      "run",
      "-d",
      "--name",
      openclaw_container_name(runtime_id),
      "--label",
      openclaw_label("runtime_id", runtime_id.to_string()),
      "--label",
      openclaw_label("user_id_hash", user_id_hash),
      "--label",
      openclaw_label("image_digest", config.image),
      "--label",
      openclaw_label("cgroups", "split"),
      "--label",
      openclaw_label("network_profile", variant_name(config.network_profile)),
      "--label",
      openclaw_label("idle_ttl_secs", std::to_string(config.idle_ttl_secs)),
      "--label",
      openclaw_label("first_process", kFirstProcess),
      "--security-opt",
      "no-new-privileges",
      "--cap-drop",
      "ALL",
      "--cgroups",
      "split",
      "--pids-limit",
      std::to_string(config.pids_limit),
      "--memory",
      fmt::format("{}m", config.memory_mb),
      "--cpus",
      config.cpus,
      "--read-only",
      "--tmpfs",
      "/tmp:rw,nosuid,nodev,size=256m",
      "--tmpfs",
      "/run:rw,nosuid,nodev,size=64m",
      "--workdir",
      std::string(kWorkspaceMount),
      "--volume",
      fmt::format("{}:{}:Z", workspace_dir.string(), kWorkspaceMount),
      "--network",
      std::string(container_network(config.network_profile)),
      config.image,
      // A first process that reaps: orphans of killed tool commands would otherwise stay zombies
      // for the container's life and count against its process limit.
      "/bin/sh",
      "-c",
      std::string(kFirstProcessScript),
  };
}

bool openclaw_container_requires_recreate(const std::optional<std::string>& image_label,
                                          const std::optional<std::string>& cgroups_label,
                                          const std::optional<std::string>& first_process_label,
                                          std::string_view configured_image) {
  const auto differs = [](const std::optional<std::string>& label, std::string_view expected) {
    return !label || text::trim(*label) != text::trim(expected);
  };
  return differs(image_label, configured_image) || differs(cgroups_label, "split") ||
         differs(first_process_label, kFirstProcess);
}

}  // namespace zarn::openclaw
