// What the host tells the control plane: its capability record and the runtime inventory.
#include "core/json/utf8.hpp"
#include "src/openclaw/runtime_supervisor.hpp"

namespace zarn::openclaw {

// Takes no lock: config_, healthy_ and last_error_ are filled by the constructor, while runtimes_
// is not touched. An unhealthy host still gives a full record, with healthy false and last_error
// holding the reason.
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

boost::asio::awaitable<std::vector<models::OpenClawRuntimeInventoryReport>> OpenClawRuntimeSupervisor::inventory()
    const {
  std::vector<models::OpenClawRuntimeInventoryReport> reports;
  // Held until the copy is complete, so the reports show the map at one moment; a launch or
  // mark_runtime waits meanwhile.
  const async::AsyncLock lock = co_await runtimes_mutex_.lock();
  reports.reserve(runtimes_.size());
  // The map is ordered by the id's bytes, which is the order of its hyphenated text.
  for (const auto& [runtime_id, entry] : runtimes_) {
    reports.push_back({
        .runtime_id = runtime_id,
        .user_id_hash = entry.user_id_hash,
        .status = entry.status,
        .backend = models::OpenClawRuntimeBackend::PodmanRootless,
        .network_profile = config_.network_profile,
        .image_digest = entry.image_digest,
        .created_at = entry.created_at,
        .last_used_at = entry.last_used_at,
        .last_error = entry.last_error,
    });
  }
  co_return reports;
}

// Sets the status and moves last_used_at to now, while last_error stays as it was. An id that is
// not tracked is ignored: no entry is made for it, as that would go round the capacity check in
// ensure_runtime.
boost::asio::awaitable<void> OpenClawRuntimeSupervisor::mark_runtime(const Uuid& runtime_id,
                                                                     models::OpenClawRuntimeStatus status) const {
  const async::AsyncLock lock = co_await runtimes_mutex_.lock();
  const auto entry = runtimes_.find(runtime_id);
  if (entry == runtimes_.end()) co_return;
  entry->second.status = status;
  entry->second.last_used_at = UtcTime::now();
}

}  // namespace zarn::openclaw
