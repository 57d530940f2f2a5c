#pragma once
// The job's stop signal as the audit reads it. The signal itself (a latest-value channel of
// JobStopSignal) belongs to the layers above; they hand the audit a view of it, such as
// WatchStopSignal over their channel's receiver, or watch_stop_wait for the audit's blocking
// calls.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>

#include "src/async/watch.hpp"

namespace zarn::rust_audit {

// Not thread-safe: one task reads it at a time.
class AuditStopSignal {
 public:
  virtual ~AuditStopSignal() = default;
  // Whether the signal now holds a stop (anything but "continue"), without waiting.
  virtual bool stop_requested() const = 0;
  // Waits for the next value not seen yet: true when it is a stop, false when it still says
  // "continue"; none once the sending side is gone. Cancellable.
  virtual boost::asio::awaitable<std::optional<bool>> next_change() = 0;
};

// A stop signal carried by a Watch<Signal>, `go_on` being its one value that is no stop.
template <class Signal>
class WatchStopSignal final : public AuditStopSignal {
 public:
  WatchStopSignal(typename async::Watch<Signal>::Receiver receiver, Signal go_on)
      : receiver_(std::move(receiver)), go_on_(go_on) {}

  bool stop_requested() const override { return receiver_.current() != go_on_; }

  boost::asio::awaitable<std::optional<bool>> next_change() override {
    const std::optional<Signal> value = co_await receiver_.changed();
    if (!value) co_return std::nullopt;
    co_return *value != go_on_;
  }

  // The signal's value as it stands, for callers that report which stop it was.
  Signal current() const { return receiver_.current(); }

 private:
  typename async::Watch<Signal>::Receiver receiver_;
  Signal go_on_;
};

// Ends when the signal turns to a stop (true) or can no longer change (false, its sender gone).
// Cancellable.
boost::asio::awaitable<bool> wait_for_stop(AuditStopSignal& stop);

// Each call starts a fresh wait for the job's stop, as wait_for_stop gives it; empty: no stop.
// Shaped as async::RunOptions::stop.
using AuditStopWait = std::function<boost::asio::awaitable<bool>()>;

template <class Signal>
boost::asio::awaitable<bool> wait_for_watch_stop(WatchStopSignal<Signal> stop) {
  co_return co_await wait_for_stop(stop);
}

// The stop wait of a Watch<Signal>, `go_on` being its one value that is no stop.
template <class Signal>
AuditStopWait watch_stop_wait(typename async::Watch<Signal>::Receiver receiver, Signal go_on) {
  return [receiver = std::move(receiver), go_on] {
    return wait_for_watch_stop(WatchStopSignal<Signal>(receiver, go_on));
  };
}

// How long a blocking call of the audit (a file call, git) may go on after the job's stop before
// the run leaves it behind. A stop does not end every run at once: the run may go on to report
// what it has (the repair loop's head, the steps after it), and on a disk that answers those
// calls end well within this; on a mount that stopped answering they would never end.
inline constexpr std::chrono::milliseconds kStoppedCallGrace{250};

// True once kStoppedCallGrace has passed after `stop` asked for the end; false at once when
// nothing will stop the job (no wait given, or its sender gone). Cancellable.
boost::asio::awaitable<bool> stop_and_grace_passed(AuditStopWait stop);

// What a blocking call of the audit throws when the job's stop left it behind; the run then
// ends stopped. No std::exception: the handlers of a step's failure (a model call, the
// submitted diff) must let it pass to the pipeline.
struct AuditStopped {};

}  // namespace zarn::rust_audit
