#pragma once
// The OpenClaw host's settings: the eleven `openclaw_*` options normalised once (trimmed texts,
// the host's minimum limits applied, the network profile parsed), and the fallback settings
// that an invalid configuration is reported under.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/models/open_claw_request.hpp"
#include "src/config/cli.hpp"

namespace zarn::openclaw {

using models::OpenClawNetworkProfile;

struct OpenClawRuntimeConfig {
  std::string podman_path;
  std::filesystem::path runtime_root;
  std::string image;  // digest-pinned reference; empty when not configured
  std::string cpus;   // handed to podman as written
  std::uint64_t idle_ttl_secs = 86400;
  std::uint32_t memory_mb = 4096;  // at least 256
  std::uint32_t pids_limit = 512;  // at least 64
  std::uint16_t max_runtimes = 1;  // at least 1
  bool require_encrypted_root = true;
  OpenClawNetworkProfile network_profile = OpenClawNetworkProfile::PackageWeb;
  bool operator==(const OpenClawRuntimeConfig&) const = default;
};

// "none", "deny_by_default", "deny-by-default"; "package_web", "package-web"; "open",
// "open_egress", "open-egress": trimmed and ASCII case folded first. Throws `Error`
// "unsupported OpenClaw network profile '{folded text}'" for anything else.
OpenClawNetworkProfile parse_openclaw_network_profile(std::string_view text);

// The settings the options describe. Throws the network-profile error above.
OpenClawRuntimeConfig normalize_openclaw_runtime_config(const config::Cli& cli);

// The settings an unhealthy host reports when its options could not be read: the option
// defaults, except a single runtime.
OpenClawRuntimeConfig fallback_openclaw_runtime_config();

}  // namespace zarn::openclaw
