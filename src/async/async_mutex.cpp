#include "src/async/async_mutex.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zarn::async {

namespace asio = boost::asio;

// The lock is the one slot of a channel of capacity 1: sending fills it (takes the lock), and a
// send that finds it full waits in the channel's queue, which is first in, first out and honours
// per-operation cancellation. Receiving empties it (releases the lock) and lets the next sender in.
struct AsyncMutex::Impl {
  explicit Impl(const asio::any_io_executor& executor) : slot(executor, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> slot;
};

AsyncMutex::AsyncMutex(const asio::any_io_executor& executor) : impl_(std::make_shared<Impl>(executor)) {}

AsyncMutex::~AsyncMutex() = default;

asio::awaitable<AsyncLock> AsyncMutex::lock() {
  auto impl = impl_;
  // A free lock is taken without suspending: the channel completes even an immediate send by
  // posting to the task's strand, which wakes another I/O thread to resume the task there, and
  // most locks are taken free. A free slot means nobody waits (a release hands the slot straight
  // to the first waiter), so the arrival order holds. (An aborted task never gets here: awaiting
  // lock() throws first, as every wait of an aborted task does.)
  if (impl->slot.try_send(boost::system::error_code{})) co_return AsyncLock(std::move(impl));
  co_await impl->slot.async_send(boost::system::error_code{}, asio::use_awaitable);
  co_return AsyncLock(std::move(impl));
}

std::optional<AsyncLock> AsyncMutex::try_lock() {
  if (!impl_->slot.try_send(boost::system::error_code{})) return std::nullopt;
  return AsyncLock(impl_);
}

AsyncLock& AsyncLock::operator=(AsyncLock&& other) noexcept {
  if (this != &other) {
    unlock();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

AsyncLock::~AsyncLock() { unlock(); }

void AsyncLock::unlock() {
  if (!impl_) return;
  impl_->slot.try_receive([](boost::system::error_code) {});
  impl_.reset();
}

}  // namespace zarn::async
