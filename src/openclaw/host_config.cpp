/*
 * Turns the command-line options into the host's settings, raising numbers below a floor instead
 * of refusing them, while an unknown network profile throws and yields no settings at all. The
 * fallback is built from constants alone, so it is available when that parse fails.
 */
#include "src/openclaw/host_config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "core/error/error.hpp"
#include "core/text/text.hpp"

namespace zarn::openclaw {
namespace {

// Spellings must be lower case, because the input is folded before the exact comparison. The array
// size must match the entries: a larger one would leave trailing entries with an empty spelling,
// which blank input would match.
constexpr std::array<std::pair<std::string_view, OpenClawNetworkProfile>, 8> kNetworkProfileSpellings{{
    {"none", OpenClawNetworkProfile::DenyByDefault},
    {"deny_by_default", OpenClawNetworkProfile::DenyByDefault},
    {"deny-by-default", OpenClawNetworkProfile::DenyByDefault},
    {"package_web", OpenClawNetworkProfile::PackageWeb},
    {"package-web", OpenClawNetworkProfile::PackageWeb},
    {"open", OpenClawNetworkProfile::OpenEgress},
    {"open_egress", OpenClawNetworkProfile::OpenEgress},
    {"open-egress", OpenClawNetworkProfile::OpenEgress},
}};

constexpr std::uint32_t kMinMemoryMb = 256;
constexpr std::uint32_t kMinPidsLimit = 64;

std::string trimmed(std::string_view text) { return std::string(text::trim(text)); }

}  // namespace

OpenClawNetworkProfile parse_openclaw_network_profile(std::string_view text) {
  const std::string folded = text::ascii_lowercase(text::trim(text));
  for (const auto& [spelling, profile] : kNetworkProfileSpellings) {
    if (folded == spelling) return profile;
  }
  throw Error(fmt::format("unsupported OpenClaw network profile '{}'", folded));
}

// Only the lower ends are bounded: a memory of 100 becomes 256, 0 runtimes become 1, and larger
// values pass unchanged.
OpenClawRuntimeConfig normalize_openclaw_runtime_config(const config::Cli& cli) {
  return {
      .podman_path = trimmed(cli.openclaw_podman_path),
      .runtime_root = std::filesystem::path(trimmed(cli.openclaw_runtime_root)),
      .image = trimmed(cli.openclaw_image),
      .cpus = trimmed(cli.openclaw_cpus),
      .idle_ttl_secs = cli.openclaw_idle_ttl_secs,
      .memory_mb = std::max(cli.openclaw_memory_mb, kMinMemoryMb),
      .pids_limit = std::max(cli.openclaw_pids_limit, kMinPidsLimit),
      .max_runtimes = std::max<std::uint16_t>(cli.openclaw_max_runtimes, 1),
      .require_encrypted_root = cli.openclaw_require_encrypted_root,
      .network_profile = parse_openclaw_network_profile(cli.openclaw_network_profile),
  };
}

// These values skip the clamping above, so they must keep to the same minimums themselves.
OpenClawRuntimeConfig fallback_openclaw_runtime_config() {
  return {
      .podman_path = "podman",
      .runtime_root = "/var/lib/zarn-agent/openclaw",
      .image = "",
      .cpus = "2",
      .idle_ttl_secs = 86400,
      .memory_mb = 4096,
      .pids_limit = 512,
      .max_runtimes = 1,
      .require_encrypted_root = true,
      .network_profile = OpenClawNetworkProfile::PackageWeb,
  };
}

}  // namespace zarn::openclaw
