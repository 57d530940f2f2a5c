#pragma once
// src/openclaw: the OpenClaw runtime host: host preflight, the persistent rootless podman
// containers of each runtime, and the sessions that run in them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "core/models/node_capabilities.hpp"
#include "core/models/open_claw_request.hpp"

namespace zarn::openclaw {

// The host's effective settings (its own minimums already applied to the options).
struct OpenClawRuntimeConfig {
  std::filesystem::path runtime_root;
  std::string image;  // digest-pinned image reference; may be empty
  std::string cpus;
  std::uint32_t memory_mb = 0;
  std::uint32_t pids_limit = 0;
  std::uint16_t max_runtimes = 0;
  models::OpenClawNetworkProfile network_profile = models::OpenClawNetworkProfile::PackageWeb;
};

// The OpenClaw host's state. A host whose preflight failed is unhealthy and keeps that error.
class OpenClawRuntimeSupervisor {
 public:
  OpenClawRuntimeSupervisor(OpenClawRuntimeConfig config, bool healthy, std::optional<std::string> last_error)
      : config_(std::move(config)), healthy_(healthy), last_error_(std::move(last_error)) {}

  const OpenClawRuntimeConfig& config() const noexcept { return config_; }
  bool healthy() const noexcept { return healthy_; }
  const std::optional<std::string>& last_error() const noexcept { return last_error_; }

  // The host as the node's capability record shows it: its settings, health and last error.
  models::OpenClawRuntimeNodeCapabilities node_capabilities() const;

 private:
  OpenClawRuntimeConfig config_;
  bool healthy_;
  std::optional<std::string> last_error_;
};

}  // namespace zarn::openclaw
