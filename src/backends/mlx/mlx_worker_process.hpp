#pragma once
// MlxWorkerProcess: one resident MLX helper, the child process that runs the helper script in
// "serve" mode. What stands here so far is its life: the lock a request holds for its whole
// exchange with the helper, and stopping it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "src/async/async_mutex.hpp"
#include "src/async/process.hpp"

namespace zarn::backends {

// Thread-safe through its lock: whoever holds `lock()` drives the process.
class MlxWorkerProcess {
 public:
  MlxWorkerProcess(const boost::asio::any_io_executor& executor, async::ChildProcess child)
      : mutex_(executor), child_(std::move(child)) {}

  async::AsyncMutex& lock() noexcept { return mutex_; }

  // Kills the helper (its whole process group) and waits until it has exited; failures of
  // either step are ignored. Call it holding `lock()`.
  boost::asio::awaitable<void> kill();

 private:
  async::AsyncMutex mutex_;
  async::ChildProcess child_;
};

}  // namespace zarn::backends
