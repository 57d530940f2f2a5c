#pragma once
// The pool of resident MLX helper processes: the helpers by key ("{model reference}:worker={index}"),
// the configured number of resident workers, the effective limit that host pressure lowers
// (which the job concurrency cap reads), the round-robin counter of jobs without a cache key and
// one start lock per worker key.

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "src/async/async_mutex.hpp"
#include "src/backends/mlx/mlx_worker_process.hpp"

namespace zarn::backends {

// The worker index of a helper key: the text after the last ":worker=" when it is an unsigned
// 16-bit decimal number (digits, one leading "+" allowed); none otherwise.
std::optional<std::uint16_t> mlx_worker_index(std::string_view key);

// One per runtime, shared by every copy of it. Thread-safe: the effective limit and the
// round-robin counter are atomic cells, read without a lock; the helper and start-lock maps sit
// behind a lock held only for one map operation, never across a wait.
class MlxWorkerPool {
 public:
  // No workers yet; the effective limit starts at the configured count.
  MlxWorkerPool(std::uint16_t configured_worker_count, bool enabled)
      : configured_worker_count_(std::max<std::uint16_t>(configured_worker_count, 1)),
        enabled_(enabled),
        effective_worker_limit_(configured_worker_count_) {}

  // max(1, the configured `mlx_resident_worker_count`).
  std::uint16_t configured_worker_count() const noexcept { return configured_worker_count_; }
  // The `mlx_resident_worker` option: whether MLX models are served by resident helpers.
  bool enabled() const noexcept { return enabled_; }
  // The current effective number of resident workers, at most the configured count.
  std::uint16_t effective_worker_limit() const noexcept { return effective_worker_limit_.load(); }
  // Replaces the effective limit in one step and returns the one it replaced.
  std::uint16_t exchange_effective_worker_limit(std::uint16_t limit) noexcept {
    return effective_worker_limit_.exchange(limit);
  }

  // The next value of the round-robin counter (0 first, wrapping).
  std::uint64_t take_next_worker() noexcept { return next_worker_.fetch_add(1); }

  // The key of the worker a job uses: "{model}:worker={index}", the index the FNV-1a hash of the
  // job's cache key (or, without one, the next round-robin value) modulo the effective limit.
  std::string worker_key(std::string_view model, const std::optional<std::string>& cache_key);

  // The resident helper for a job: none when resident workers are off; else the worker under
  // `worker_key`, started (once, however many jobs ask together) when there is none. Throws the
  // start errors of `MlxWorkerProcess::start`, or `Error` "model {model} was released while its
  // resident MLX helper started" when `remove` released the model during the start (that
  // helper is stopped).
  boost::asio::awaitable<std::shared_ptr<MlxWorkerProcess>> get_or_spawn(std::string model, std::string python,
                                                                         std::optional<std::string> cache_key,
                                                                         boost::asio::any_io_executor executor);

  // Releases `model`: drops every worker of it, and one of it still starting never joins the
  // pool. A worker that a job still holds lives until it lets go.
  void remove(std::string_view model);

  // The lock that guards the start of the helper under `key`, made on first need.
  std::shared_ptr<async::AsyncMutex> spawn_lock(const std::string& key, const boost::asio::any_io_executor& executor);

  // Makes `worker` the resident helper under `key`; one already there is let go.
  void insert_worker(std::string key, std::shared_ptr<MlxWorkerProcess> worker);
  std::size_t worker_count() const;
  // The helper under `key`, if any.
  std::shared_ptr<MlxWorkerProcess> find_worker(const std::string& key) const;

  // Takes every helper whose worker index is at least `limit` out of the pool. A helper that is
  // idle (its lock free at once) is stopped; a busy one finishes its request and is then
  // dropped, never handed out again. Returns how many were taken out.
  boost::asio::awaitable<std::size_t> trim_workers_above_limit(std::uint16_t limit);

 private:
  const std::uint16_t configured_worker_count_;
  const bool enabled_;
  std::atomic<std::uint16_t> effective_worker_limit_;
  std::atomic<std::uint64_t> next_worker_{0};
  // How often `remove` released each model.
  std::uint64_t releases_of(const std::string& model) const;
  // Makes `worker` the helper under `key` unless `model` was released since `releases_before`
  // was read; else lets go of it (which stops it). Whether it was inserted.
  bool insert_unless_released(const std::string& key, const std::string& model, std::uint64_t releases_before,
                              std::shared_ptr<MlxWorkerProcess>& worker);

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<MlxWorkerProcess>> workers_;          // guarded by mutex_
  std::map<std::string, std::shared_ptr<async::AsyncMutex>> spawn_locks_;  // guarded by mutex_
  std::map<std::string, std::uint64_t> releases_;                          // by model; guarded by mutex_
};

}  // namespace zarn::backends
