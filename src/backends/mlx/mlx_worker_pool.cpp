/*
 * Keeps resident helpers in a map keyed by model and worker index, and hands out shared pointers
 * to them. A request is mapped to a key, reuses the helper found there, or starts one under that
 * key's own async lock. `mutex_` guards the maps and is held for short lookups and edits, not
 * across a co_await. A release counter per model lets a start that is still under way notice that
 * its model was released meanwhile.
 */
#include "src/backends/mlx/mlx_worker_pool.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <limits>
#include <utility>
#include <vector>

#include "core/error/error.hpp"
#include "core/text/text.hpp"
#include "src/backends/fnv1a.hpp"
#include "src/config/logging.hpp"

namespace zarn::backends {

std::optional<std::uint16_t> mlx_worker_index(std::string_view key) {
  constexpr std::string_view kMarker = ":worker=";
  // Searching from the end means a model name that itself contains the marker does not hide the
  // real index. "m:worker=3" gives 3.
  const auto at = key.rfind(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  const auto index = text::parse_unsigned(key.substr(at + kMarker.size()), std::numeric_limits<std::uint16_t>::max());
  if (!index) return std::nullopt;
  return static_cast<std::uint16_t>(*index);
}

std::string MlxWorkerPool::worker_key(std::string_view model, const std::optional<std::string>& cache_key) {
  // Requests with the same cache key reach the same worker while the worker count is unchanged;
  // those without one take the next number instead.
  const std::uint64_t hash = cache_key ? fnv1a_64(*cache_key) : take_next_worker();
  const std::uint16_t workers =
      std::min(configured_worker_count_, std::max<std::uint16_t>(effective_worker_limit_.load(), 1));
  return fmt::format("{}:worker={}", model, hash % workers);
}

boost::asio::awaitable<std::shared_ptr<MlxWorkerProcess>> MlxWorkerPool::get_or_spawn(
    std::string model, std::string python, std::optional<std::string> cache_key,
    boost::asio::any_io_executor executor) {
  if (!enabled_) co_return nullptr;
  const std::string key = worker_key(model, cache_key);
  if (auto worker = find_worker(key)) co_return worker;
  // The lock belongs to one key, so a slow start holds up requests for that worker and not those
  // for others.
  const std::shared_ptr<async::AsyncMutex> start = spawn_lock(key, executor);
  const async::AsyncLock starting = co_await start->lock();
  // Another job may have started it while this one waited.
  if (auto worker = find_worker(key)) co_return worker;
  // Read before the start is awaited: if the count goes from 2 to 3 during the start, the new
  // helper is dropped instead of bringing a released model back.
  const std::uint64_t releases_before = releases_of(model);
  auto worker = co_await MlxWorkerProcess::start(python, model);
  if (!insert_unless_released(key, model, releases_before, worker)) {
    throw Error(fmt::format("model {} was released while its resident MLX helper started", model));
  }
  co_return worker;
}

std::uint64_t MlxWorkerPool::releases_of(const std::string& model) const {
  const std::lock_guard lock(mutex_);
  const auto found = releases_.find(model);
  // A model without an entry counts as 0, which matches the zero that `releases_[model]` creates
  // in `insert_unless_released`.
  return found == releases_.end() ? 0 : found->second;
}

bool MlxWorkerPool::insert_unless_released(const std::string& key, const std::string& model,
                                           std::uint64_t releases_before, std::shared_ptr<MlxWorkerProcess>& worker) {
  std::shared_ptr<MlxWorkerProcess> dropped;  // let go after the lock
  const std::lock_guard lock(mutex_);
  // The comparison and the insertion share one lock, so `remove` cannot slip in between them.
  if (releases_[model] != releases_before) {
    dropped = std::move(worker);
    return false;
  }
  dropped = std::exchange(workers_[key], worker);
  return true;
}

void MlxWorkerPool::remove(std::string_view model) {
  // The marker is part of the prefix, so removing "llama" leaves "llama-2:worker=0" alone.
  const std::string prefix = fmt::format("{}:worker=", model);
  std::vector<std::shared_ptr<MlxWorkerProcess>> dropped;  // let go after the lock
  const std::lock_guard lock(mutex_);
  // Counted even when no worker is listed, because one may be starting at this moment.
  ++releases_[std::string(model)];
  for (auto entry = workers_.begin(); entry != workers_.end();) {
    if (entry->first.starts_with(prefix)) {
      dropped.push_back(std::move(entry->second));
      entry = workers_.erase(entry);
    } else {
      ++entry;
    }
  }
}

std::shared_ptr<MlxWorkerProcess> MlxWorkerPool::find_worker(const std::string& key) const {
  const std::lock_guard lock(mutex_);
  const auto found = workers_.find(key);
  return found == workers_.end() ? nullptr : found->second;
}

std::shared_ptr<async::AsyncMutex> MlxWorkerPool::spawn_lock(const std::string& key,
                                                               const boost::asio::any_io_executor& executor) {
  const std::lock_guard lock(mutex_);
  auto& slot = spawn_locks_[key];
  // The executor of the first call for a key is the one used; later calls get the existing lock.
  if (!slot) slot = std::make_shared<async::AsyncMutex>(executor);
  return slot;
}

void MlxWorkerPool::insert_worker(std::string key, std::shared_ptr<MlxWorkerProcess> worker) {
  std::shared_ptr<MlxWorkerProcess> replaced;  // let go after the lock
  const std::lock_guard lock(mutex_);
  auto& slot = workers_[std::move(key)];
  // Replaces whatever is listed under the key without looking at the release counter, unlike
  // `insert_unless_released`.
  replaced = std::exchange(slot, std::move(worker));
}

std::size_t MlxWorkerPool::worker_count() const {
  const std::lock_guard lock(mutex_);
  return workers_.size();
}

boost::asio::awaitable<std::size_t> MlxWorkerPool::trim_workers_above_limit(std::uint16_t limit) {
  std::vector<std::pair<std::string, std::shared_ptr<MlxWorkerProcess>>> removed;
  {
    const std::lock_guard lock(mutex_);
    for (auto entry = workers_.begin(); entry != workers_.end();) {
      const auto index = mlx_worker_index(entry->first);
      // With a limit of 2, indexes 0 and 1 stay and 2 upwards go. The limit is not stored here:
      // `worker_key` goes by `effective_worker_limit_`, which must be lowered first or new
      // requests could start the removed indexes again.
      if (index && *index >= limit) {
        removed.emplace_back(entry->first, std::move(entry->second));
        entry = workers_.erase(entry);
      } else {
        ++entry;
      }
    }
  }
  for (auto& [key, worker] : removed) {
    // The lock is held until the kill has finished, so no request can take the worker meanwhile. A
    // busy worker is left running for its current holder, but new requests no longer find it; both
    // kinds are in the returned count.
    if (auto held = worker->lock().try_lock()) {
      co_await worker->kill();
      spdlog::info(config::log_line("stopped resident MLX helper outside effective worker limit", {{"worker", key}}));
    } else {
      spdlog::info(config::log_line("removed busy resident MLX helper from reuse outside effective worker limit",
                                    {{"worker", key}}));
    }
  }
  co_return removed.size();
}

}  // namespace zarn::backends
