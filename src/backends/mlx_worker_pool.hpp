#pragma once
// The pool of resident MLX helper processes. What stands here so far is its worker limit: the
// configured number of resident workers and the effective limit that host pressure lowers,
// which the job concurrency cap reads.

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace zarn::backends {

// Thread-safe: the effective limit is one atomic cell, read without a lock.
class MlxWorkerPool {
 public:
  explicit MlxWorkerPool(std::uint16_t configured_worker_count)
      : configured_worker_count_(std::max<std::uint16_t>(configured_worker_count, 1)),
        effective_worker_limit_(configured_worker_count_) {}

  // max(1, the configured `mlx_resident_worker_count`).
  std::uint16_t configured_worker_count() const noexcept { return configured_worker_count_; }
  // The current effective number of resident workers, at most the configured count.
  std::uint16_t effective_worker_limit() const noexcept { return effective_worker_limit_.load(); }

 private:
  const std::uint16_t configured_worker_count_;
  std::atomic<std::uint16_t> effective_worker_limit_;
};

}  // namespace zarn::backends
