#pragma once
// InterruptWaiter: the agent's shutdown trigger. It completes when the process receives SIGINT
// (Ctrl-C) or SIGTERM (what `systemctl stop` sends; treating it like an interrupt lets a stopping
// service drain its jobs instead of dying with them), and stays fired from then on.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

namespace zarn::async {

// Thread-safe: wait() may be awaited from several tasks, in turn or at the same time.
class InterruptWaiter {
 public:
  explicit InterruptWaiter(const boost::asio::any_io_executor& executor);
  InterruptWaiter(const InterruptWaiter&) = delete;
  InterruptWaiter& operator=(const InterruptWaiter&) = delete;
  // Stops listening; the two signals get their default effect back once no other listener is left.
  ~InterruptWaiter();

  // Starts listening now, without waiting: from here on the two signals no longer end the
  // process but complete the waits. Does nothing when already listening.
  void listen();

  // Completes once either signal has arrived, at once when one arrived earlier. The signals are
  // listened for from listen() or the first call on (they keep their default effect until then);
  // when the listener cannot be installed, this completes at once, as if a signal had arrived.
  // Cancellable: a cancelled wait throws operation_aborted and changes nothing.
  boost::asio::awaitable<void> wait();

  // Whether a signal has arrived (or the listener could not be installed).
  bool fired() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zarn::async
