#include "src/rust_audit/blocking_calls.hpp"

#include "src/async/time.hpp"

namespace zarn::rust_audit {

boost::asio::awaitable<void> stopped_call_left(AuditStopWait stop) {
  // Awaited apart from the condition: g++ 12 destroys an argument of a co_await in a condition
  // before its coroutine has taken it.
  const bool stopped = co_await stop_and_grace_passed(std::move(stop));
  if (!stopped) co_await async::sleep_for(async::kMaxWait);
}

}  // namespace zarn::rust_audit
