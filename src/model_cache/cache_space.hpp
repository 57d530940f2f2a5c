#pragma once
// Room in the managed model cache for a staging: the sum of staged bytes kept within the byte
// budget and the free space of the cache's disk above its floor, by evicting staged models
// that no job uses, least recently used first. Only the node's own settings count; the control
// plane's cache policy hint does not.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "src/model_cache/managed_model_host.hpp"
#include "src/model_cache/managed_state.hpp"
#include "src/telemetry/disk_capacity.hpp"

namespace zarn::model_cache {

// Measures the disk that holds a directory: one statvfs call, and a read of the mount table after
// a mount or an unmount.
using DiskMeasure = std::function<telemetry::DiskCapacity(const std::filesystem::path& directory)>;

// The disk holding the cache root, made absolute first (a relative root names a place below
// the working directory, which is what the mount table is matched against), measured now on
// the blocking pool: a wait the caller's stop cuts short, however long the measure hangs. Takes
// the lock briefly.
boost::asio::awaitable<telemetry::DiskCapacity> disk_capacity_snapshot(SharedManagedState state,
                                                                      DiskMeasure measure = telemetry::disk_capacity_for);

// The same figure as the last measure found it, for the heartbeat: a fresh measure runs beside
// it for the next call, and only the first call waits for one (async/kept_measure.hpp).
boost::asio::awaitable<telemetry::DiskCapacity> kept_disk_capacity_snapshot(SharedManagedState state);

// Makes room for `expected_bytes` more: while the cached total plus the expected bytes exceeds
// the budget, or the free space (`free_bytes`, none when unknown) minus the expected bytes is
// below the floor, evicts the next staged model other than `model_id` and than those a job
// runs on, those without a last use first, then oldest use first: it is marked evicting, its
// resident servers are stopped, its artifact is removed (on the blocking pool, the lock free
// meanwhile) and its entry marked missing with 0 cached bytes. Sizes are the recorded ones; the
// disk is not measured again between evictions. Throws `Error` "insufficient cache space to
// stage '{}' in {}" when no candidate is left, or "failed to evict staged model {}" over the
// removal's error (the model is staged again); evictions made before stay made.
boost::asio::awaitable<void> ensure_space_for_managed_stage(ModelManager manager, std::string model_id,
                                                            std::uint64_t expected_bytes,
                                                            std::optional<std::uint64_t> free_bytes);

}  // namespace zarn::model_cache
