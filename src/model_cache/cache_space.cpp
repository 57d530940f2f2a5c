#include "src/model_cache/cache_space.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <vector>

#include "core/error/error.hpp"
#include "src/async/kept_measure.hpp"
#include "src/async/offload.hpp"
#include "src/async/task.hpp"
#include "src/paths/paths.hpp"

namespace zarn::model_cache {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t kMaxBytes = std::numeric_limits<std::uint64_t>::max();

std::uint64_t add_bytes(std::uint64_t a, std::uint64_t b) { return b > kMaxBytes - a ? kMaxBytes : a + b; }
std::uint64_t subtract_bytes(std::uint64_t a, std::uint64_t b) { return b > a ? 0 : a - b; }

struct EvictionCandidate {
  std::string model_id;
  std::optional<UtcTime> last_used_at;
  std::uint64_t cached_bytes = 0;
  fs::path staged_path;
  ModelRuntimeKind kind = ModelRuntimeKind::Gguf;
};

// Staged models other than the one being staged and than those a job runs on (a re-staging may
// have recorded such a model staged again), never used first, then least recently used.
std::vector<EvictionCandidate> eviction_candidates(const ManagedRuntimeState& state, const std::string& model_id) {
  std::vector<EvictionCandidate> candidates;
  for (const auto& [id, entry] : state.inventory) {
    if (entry.state != models::ManagedModelInventoryState::Staged || id == model_id || state.jobs_running.contains(id)) {
      continue;
    }
    candidates.push_back({id, entry.last_used_at, entry.cached_bytes, entry.staged_path, entry.kind});
  }
  std::ranges::stable_sort(candidates, [](const EvictionCandidate& a, const EvictionCandidate& b) {
    if (!a.last_used_at || !b.last_used_at) return !a.last_used_at && b.last_used_at;
    return *a.last_used_at < *b.last_used_at;
  });
  return candidates;
}

}  // namespace

namespace {

// The cache root made absolute, or none when it cannot be.
boost::asio::awaitable<std::optional<fs::path>> absolute_cache_root(const SharedManagedState& state) {
  fs::path root;
  {
    auto managed = co_await state->lock();
    root = managed->cache_root;
  }
  std::error_code error;
  fs::path absolute = fs::absolute(root, error);
  if (error) co_return std::nullopt;
  co_return absolute;
}

}  // namespace

boost::asio::awaitable<telemetry::DiskCapacity> disk_capacity_snapshot(SharedManagedState state, DiskMeasure measure) {
  const std::optional<fs::path> root = co_await absolute_cache_root(state);
  if (!root) co_return telemetry::DiskCapacity{};
  auto measure_root = [measure = std::move(measure), root = *root] { return measure(root); };
  co_return co_await async::offload_abandonable(std::move(measure_root));
}

boost::asio::awaitable<telemetry::DiskCapacity> kept_disk_capacity_snapshot(SharedManagedState state) {
  static const async::KeptMeasure<fs::path, telemetry::DiskCapacity> kept(telemetry::disk_capacity_for, telemetry::DiskCapacity{});
  const std::optional<fs::path> root = co_await absolute_cache_root(state);
  if (!root) co_return telemetry::DiskCapacity{};
  co_return co_await kept.get(*root);
}

boost::asio::awaitable<void> ensure_space_for_managed_stage(ModelManager manager, std::string model_id,
                                                            std::uint64_t expected_bytes,
                                                            std::optional<std::uint64_t> free_bytes) {
  // One eviction at a time, each under the lock up to its removal: the candidate is marked
  // evicting, so that no job takes it up, and the lock is free while its artifact is removed,
  // for a removal on a mount that stopped answering must not hold every heartbeat and job.
  for (;;) {
    EvictionCandidate candidate;
    fs::path root;
    {
      auto managed = co_await manager.state->lock();
      root = managed->cache_root;
      std::uint64_t cached_total = 0;
      for (const auto& [id, entry] : managed->inventory) cached_total = add_bytes(cached_total, entry.cached_bytes);
      const bool over_budget =
          managed->cache_budget_bytes && add_bytes(cached_total, expected_bytes) > *managed->cache_budget_bytes;
      const bool under_floor = free_bytes && subtract_bytes(*free_bytes, expected_bytes) < managed->min_free_bytes;
      if (!over_budget && !under_floor) co_return;
      std::vector<EvictionCandidate> candidates = eviction_candidates(*managed, model_id);
      if (candidates.empty()) {
        throw Error(fmt::format("insufficient cache space to stage '{}' in {}", model_id, paths::path_text(root)));
      }
      candidate = std::move(candidates.front());
      managed->inventory.at(candidate.model_id).state = models::ManagedModelInventoryState::Evicting;
    }

    auto release_and_remove = release_and_remove_staged_artifact(manager, root, candidate.staged_path, candidate.kind);
    const std::exception_ptr failure = co_await async::failure_of(std::move(release_and_remove));
    {
      auto managed = co_await manager.state->lock();
      ManagedLocalModel& entry = managed->inventory.at(candidate.model_id);
      if (failure) {
        entry.state = models::ManagedModelInventoryState::Staged;
      } else {
        entry.cached_bytes = 0;
        entry.state = models::ManagedModelInventoryState::Missing;
        entry.failure.reset();
      }
    }
    if (failure) throw Error::wrap(failure, fmt::format("failed to evict staged model {}", candidate.model_id));
    if (free_bytes) free_bytes = add_bytes(*free_bytes, candidate.cached_bytes);
  }
}

}  // namespace zarn::model_cache
