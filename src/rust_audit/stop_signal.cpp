/*
 * Reduces a signal's successive changes to one awaited answer, the second coroutine adding a
 * delay.
 */
#include "src/rust_audit/stop_signal.hpp"

#include "src/async/time.hpp"

namespace zarn::rust_audit {

boost::asio::awaitable<bool> wait_for_stop(AuditStopSignal& stop) {
  // A stop seen earlier would not come again from next_change, so the current value is read first.
  if (stop.stop_requested()) co_return true;
  for (;;) {
    const std::optional<bool> change = co_await stop.next_change();
    if (!change) co_return false;
    if (*change) co_return true;
  }
}

boost::asio::awaitable<bool> stop_and_grace_passed(AuditStopWait stop) {
  if (!stop) co_return false;
  const bool stopped = co_await stop();
  if (!stopped) co_return false;
  co_await async::sleep_for(kStoppedCallGrace);
  co_return true;
}

}  // namespace zarn::rust_audit
