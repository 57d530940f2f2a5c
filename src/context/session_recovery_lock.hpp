#pragma once
// The session-recovery lock: one session recovery at a time across the claim loop, the
// heartbeat and the secret rotation, and the agent's stop for all of them. Once the agent
// stops, a recovery waiting for the lock or for one of its requests ends at once and no later
// one starts, so no registration goes out after the stop and none holds up the exit.
//
//   running ── stop() ──> stopped (for good: every wait_for_stop completes)

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <utility>

#include "src/async/async_mutex.hpp"
#include "src/async/watch.hpp"

namespace zarn::context {

// Thread-safe: every task may use it at once.
class SessionRecoveryLock {
 public:
  explicit SessionRecoveryLock(const boost::asio::any_io_executor& executor);

  // Waits until no other recovery holds the lock and takes it; cancellable.
  boost::asio::awaitable<async::AsyncLock> lock();

  // Ends the recoveries under way or waiting, and refuses every later one. Idempotent.
  void stop();
  bool stopped() const;
  // Completes once stop() has been called, at once when it already was; cancellable.
  boost::asio::awaitable<void> wait_for_stop() const;

 private:
  using StopChannel = std::pair<async::Watch<bool>::Sender, async::Watch<bool>::Receiver>;
  SessionRecoveryLock(const boost::asio::any_io_executor& executor, StopChannel stop);

  async::AsyncMutex mutex_;
  mutable std::mutex stop_mutex_;
  async::Watch<bool>::Sender stop_sender_;             // guarded by stop_mutex_
  const async::Watch<bool>::Receiver stop_receiver_;      // copied by each wait
};

}  // namespace zarn::context
