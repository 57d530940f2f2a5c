#pragma once
// The waiting room shared by the toolkit's primitives (Watch, InterruptWaiter, TaskHandle):
// coroutines suspend here until a condition on the owner's state holds, and each wait can be
// cancelled on its own, which is what lets them take part in `a || b` races.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace zarn::async::detail {

// Thread-safe. The owner keeps its own state under mutex() so that testing a condition and
// starting to wait for it happen under one lock, and no notification falls between the two.
class WaitSet {
 public:
  WaitSet() = default;
  WaitSet(const WaitSet&) = delete;
  WaitSet& operator=(const WaitSet&) = delete;
  ~WaitSet();

  // Guards the waiters and whatever state the owner keeps beside them.
  std::mutex& mutex() noexcept { return mutex_; }

  // Returns once `ready()` holds. `ready` runs with mutex() held: at once, then after every
  // notify_all(). A cancelled wait throws operation_aborted and leaves nothing behind.
  // `set` must be shared (an aliasing pointer into the owner is fine) so that a cancellation
  // arriving after the owner is gone finds nothing to do.
  static boost::asio::awaitable<void> wait_until(std::shared_ptr<WaitSet> set, std::function<bool()> ready);

  // Wakes every waiter so that it tests its condition again. Call without holding mutex().
  void notify_all();

 private:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  struct Waiter {
    Handler handler;
    // The waiting coroutine's executor, tracking work so that its context keeps running.
    boost::asio::any_io_executor executor;
  };
  struct CancelHook;

  static boost::asio::awaitable<void> suspend(std::shared_ptr<WaitSet> set, const std::function<bool()>& ready);
  void cancel(std::uint64_t id);
  static void complete(Waiter waiter, boost::system::error_code ec);

  std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  // Node-based so that a waiter is never move-assigned (any_completion_handler's move assignment
  // recurses forever in Boost 1.81).
  std::map<std::uint64_t, Waiter> waiters_;
};

}  // namespace zarn::async::detail
