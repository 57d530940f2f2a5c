#include "src/openclaw/runtime_container.hpp"

#include <fmt/format.h>


namespace zarn::openclaw {
namespace {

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
      // A first process that reaps: orphans of killed tool commands would otherwise stay zombies
      // for the container's life and count against its process limit.
      "--init",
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
      "sleep",
      "infinity",
  };
}

}  // namespace zarn::openclaw
