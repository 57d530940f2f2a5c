#pragma once
// Guarded<T>: a value that only the holder of its AsyncMutex may touch. Waiting for it suspends
// the task, not the thread, so the holder may await while it holds the value.
//
//   auto cache = co_await shared_cache->lock();   // released when `cache` goes away
//   cache->insert(key, value);

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <utility>

#include "src/async/async_mutex.hpp"

namespace zarn::async {

// Thread-safe through its lock: lock() and try_lock() may be called from any task on any thread.
template <class T>
class Guarded {
 public:
  // The value, for as long as the access lives; it holds the lock. One task owns it.
  class Access {
   public:
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }

   private:
    friend class Guarded;
    Access(AsyncLock lock, T& value) : lock_(std::move(lock)), value_(&value) {}

    AsyncLock lock_;
    T* value_;
  };

  template <class... Args>
  explicit Guarded(const boost::asio::any_io_executor& executor, Args&&... args)
      : mutex_(executor), value_(std::forward<Args>(args)...) {}

  // Waits until the lock is free and takes it; first come, first served; cancellable.
  boost::asio::awaitable<Access> lock() {
    AsyncLock held = co_await mutex_.lock();
    co_return Access(std::move(held), value_);
  }

  // The value when the lock is free right now.
  std::optional<Access> try_lock() {
    std::optional<AsyncLock> held = mutex_.try_lock();
    if (!held) return std::nullopt;
    return Access(std::move(*held), value_);
  }

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace zarn::async
