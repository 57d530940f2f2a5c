#pragma once
// AsyncMutex: a lock for coroutines. Waiting suspends the task, not the thread, so it may be held
// across a co_await (unlike std::mutex). Waiters are served first come, first served, and a
// waiting lock() can be cancelled (it then throws and takes no place in the queue).
//
//   AsyncLock guard = co_await mutex.lock();   // released when `guard` goes away

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

namespace zarn::async {

class AsyncLock;

// Thread-safe: lock() and try_lock() may be called from any task on any thread.
class AsyncMutex {
 public:
  explicit AsyncMutex(const boost::asio::any_io_executor& executor);
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex();

  // Waits until the lock is free and takes it.
  boost::asio::awaitable<AsyncLock> lock();
  // Takes the lock when it is free right now.
  std::optional<AsyncLock> try_lock();

 private:
  friend class AsyncLock;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Holding one means holding the lock; destroying (or moving from and then destroying) releases it.
// A guard may outlive its AsyncMutex object safely. Not thread-safe itself: one task owns it.
class [[nodiscard]] AsyncLock {
 public:
  AsyncLock(AsyncLock&& other) noexcept = default;
  AsyncLock& operator=(AsyncLock&& other) noexcept;
  ~AsyncLock();

  // Releases the lock before the guard goes away.
  void unlock();

 private:
  friend class AsyncMutex;
  explicit AsyncLock(std::shared_ptr<AsyncMutex::Impl> impl) : impl_(std::move(impl)) {}

  std::shared_ptr<AsyncMutex::Impl> impl_;
};

}  // namespace zarn::async
