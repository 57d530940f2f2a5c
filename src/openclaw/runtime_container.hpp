#pragma once
// How one runtime's container is described to podman: its name, the labels by which the host
// knows what a container was made for, and the argument list that creates it: hard limits, a
// read-only root with private /tmp and /run, the runtime's workspace at /workspace, its network,
// idling on "sleep infinity" under podman's reaping init until tool commands are run in it.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/types/uuid.hpp"
#include "src/openclaw/host_config.hpp"

namespace zarn::openclaw {

inline constexpr std::string_view kOpenClawLabelPrefix = "com.zarn.openclaw.";
inline constexpr std::string_view kImageDigestLabel = "com.zarn.openclaw.image_digest";
inline constexpr std::string_view kCgroupsLabel = "com.zarn.openclaw.cgroups";
inline constexpr std::string_view kWorkspaceMount = "/workspace";

// "openclaw-{runtime id}".
std::string openclaw_container_name(const Uuid& runtime_id);

// `podman` arguments that create the runtime's container: "run", "-d", "--init", the name, the six labels,
// the limits of `config`, the mounts, the network of its profile, the image, "sleep" "infinity".
std::vector<std::string> openclaw_podman_run_args(const OpenClawRuntimeConfig& config, const Uuid& runtime_id,
                                                  std::string_view user_id_hash,
                                                  const std::filesystem::path& workspace_dir);

}  // namespace zarn::openclaw
