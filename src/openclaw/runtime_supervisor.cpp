/*
 * Turns the host's settings and preflight result into the capability report, without taking the
 * runtimes lock.
 */
#include "src/openclaw/runtime_supervisor.hpp"

#include "core/json/utf8.hpp"

namespace zarn::openclaw {

// The root's native bytes need not be valid UTF-8, so they are converted lossily; an empty image
// is reported as none.
models::OpenClawRuntimeNodeCapabilities OpenClawRuntimeSupervisor::node_capabilities() const {
  return {
      .enabled = true,
      .backend = models::OpenClawRuntimeBackend::PodmanRootless,
      .network_profile = config_.network_profile,
      .runtime_root = json::utf8::to_valid_lossy(config_.runtime_root.native()),
      .image_digest = config_.image.empty() ? std::nullopt : std::optional(config_.image),
      .max_runtimes = config_.max_runtimes,
      .memory_mb = config_.memory_mb,
      .cpus = config_.cpus,
      .pids_limit = config_.pids_limit,
      .healthy = healthy_,
      .last_error = last_error_,
  };
}

}  // namespace zarn::openclaw
