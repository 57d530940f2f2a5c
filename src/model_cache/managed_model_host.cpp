#include "src/model_cache/managed_model_host.hpp"

#include "src/async/offload.hpp"
#include "src/model_cache/staged_artifacts.hpp"
#include "src/paths/file_access.hpp"
#include "src/paths/file_calls_off_thread.hpp"

namespace zarn::model_cache {

telemetry::DiskCapacity ManagedModelHost::disk_capacity(const std::filesystem::path& directory) const {
  return telemetry::disk_capacity_for(directory);
}

boost::asio::awaitable<void> release_and_remove_staged_artifact(ModelManager manager, std::filesystem::path root,
                                                                std::filesystem::path path, ModelRuntimeKind kind) {
  co_await manager.host->release_resident_model(kind, path);
  auto remove = [root, path] {
    if (paths::metadata_readable(path)) remove_staged_artifact_path(root, path);
  };
  co_await async::offload_in_lane(paths::file_lane(path), std::move(remove));
  // A server that started between the first release and the removal opened the file while it
  // was still there: it must not live on holding the removed bytes.
  co_await manager.host->release_resident_model(kind, path);
}

}  // namespace zarn::model_cache
