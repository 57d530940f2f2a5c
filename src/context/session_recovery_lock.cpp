/*
 * Pairs an asynchronous mutex with a watch channel that starts at false and is only ever set to
 * true. The two are independent: lock() does not look at the flag, so a recovery has to consult
 * stopped() or wait_for_stop() itself.
 */
#include "src/context/session_recovery_lock.hpp"

namespace zarn::context {

SessionRecoveryLock::SessionRecoveryLock(const boost::asio::any_io_executor& executor)
    : SessionRecoveryLock(executor, async::Watch<bool>::channel(false)) {}

SessionRecoveryLock::SessionRecoveryLock(const boost::asio::any_io_executor& executor, StopChannel stop)
    : mutex_(executor), stop_sender_(std::move(stop.first)), stop_receiver_(std::move(stop.second)) {}

boost::asio::awaitable<async::AsyncLock> SessionRecoveryLock::lock() { return mutex_.lock(); }

void SessionRecoveryLock::stop() {
  const std::lock_guard lock(stop_mutex_);
  stop_sender_.send(true);
}

bool SessionRecoveryLock::stopped() const { return stop_receiver_.current(); }

boost::asio::awaitable<void> SessionRecoveryLock::wait_for_stop() const {
  // A private copy, so that concurrent waits do not share one receiver.
  async::Watch<bool>::Receiver receiver = stop_receiver_;
  // Covers a stop made before this call, without relying on changed() to report it.
  if (receiver.current()) co_return;
  // The channel closes only with this object, which then has no recovery left to stop.
  while (const auto value = co_await receiver.changed()) {
    if (*value) co_return;
  }
}

}  // namespace zarn::context
