#include "src/backends/mlx/mlx_worker_pool.hpp"

#include <spdlog/spdlog.h>

#include <limits>
#include <utility>
#include <vector>

#include "core/text/text.hpp"
#include "src/config/logging.hpp"

namespace zarn::backends {

std::optional<std::uint16_t> mlx_worker_index(std::string_view key) {
  constexpr std::string_view kMarker = ":worker=";
  const auto at = key.rfind(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  const auto index = text::parse_unsigned(key.substr(at + kMarker.size()), std::numeric_limits<std::uint16_t>::max());
  if (!index) return std::nullopt;
  return static_cast<std::uint16_t>(*index);
}

std::shared_ptr<async::AsyncMutex> MlxWorkerPool::spawn_lock(const std::string& key,
                                                               const boost::asio::any_io_executor& executor) {
  const std::lock_guard lock(mutex_);
  auto& slot = spawn_locks_[key];
  if (!slot) slot = std::make_shared<async::AsyncMutex>(executor);
  return slot;
}

void MlxWorkerPool::insert_worker(std::string key, std::shared_ptr<MlxWorkerProcess> worker) {
  std::shared_ptr<MlxWorkerProcess> replaced;  // let go after the lock
  const std::lock_guard lock(mutex_);
  auto& slot = workers_[std::move(key)];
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
      if (index && *index >= limit) {
        removed.emplace_back(entry->first, std::move(entry->second));
        entry = workers_.erase(entry);
      } else {
        ++entry;
      }
    }
  }
  for (auto& [key, worker] : removed) {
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
