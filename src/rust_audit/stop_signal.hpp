#pragma once
// The job's stop signal as the audit reads it. The signal itself (a latest-value channel of
// JobStopSignal) belongs to the layers above; they hand the audit a view of it, such as
// WatchStopSignal over their channel's receiver.

#include <boost/asio/awaitable.hpp>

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

}  // namespace zarn::rust_audit
