#pragma once
// How one runtime's container is described to podman: its name, the labels by which the host
// knows what a container was made for (and whether one made earlier still fits), and the argument
// list that creates it: hard limits, a read-only root with private /tmp and /run, the runtime's
// workspace at /workspace, its network, and a first process that reaps and that nothing inside
// the container can end, idling until tool commands are run in it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/types/uuid.hpp"
#include "src/openclaw/host_config.hpp"

namespace zarn::openclaw {

inline constexpr std::string_view kOpenClawLabelPrefix = "com.zarn.openclaw.";
inline constexpr std::string_view kImageDigestLabel = "com.zarn.openclaw.image_digest";
inline constexpr std::string_view kCgroupsLabel = "com.zarn.openclaw.cgroups";
// Names the first process a container was made with. Containers made before it (podman's --init,
// or a bare "sleep infinity") carry none, and one made with another first process another value.
inline constexpr std::string_view kFirstProcessLabel = "com.zarn.openclaw.first_process";
inline constexpr std::string_view kFirstProcess = "signal-proof-reaper-1";
inline constexpr std::string_view kWorkspaceMount = "/workspace";

// "openclaw-{runtime id}".
std::string openclaw_container_name(const Uuid& runtime_id);

// `podman` arguments that create the runtime's container: "run", "-d", the name, the seven labels,
// the limits of `config`, the mounts, the network of its profile, the image, and the first
// process: "/bin/sh" "-c" and a script that ignores every signal a process in the container may
// send it and reaps what ends in the container.
std::vector<std::string> openclaw_podman_run_args(const OpenClawRuntimeConfig& config, const Uuid& runtime_id,
                                                  std::string_view user_id_hash,
                                                  const std::filesystem::path& workspace_dir);

// Whether a container labelled so must be replaced for `configured_image`: unless its image label
// equals the image, its cgroups label is "split" and its first-process label names kFirstProcess
// (labels trimmed; none: absent or unreadable).
bool openclaw_container_requires_recreate(const std::optional<std::string>& image_label,
                                          const std::optional<std::string>& cgroups_label,
                                          const std::optional<std::string>& first_process_label,
                                          std::string_view configured_image);

}  // namespace zarn::openclaw
