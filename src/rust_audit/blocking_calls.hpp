#pragma once
// The audit's blocking calls: its file calls in the work root and the sandbox, and the sandbox's
// creation and removal. Each runs on the blocking pool in the lane of its path
// (async::offload_in_lane): a mount that stopped answering holds one blocking thread per path,
// however often the path is asked for. The run waits for a call until kStoppedCallGrace after the
// job's stop and then leaves it behind, throwing AuditStopped; so a call must own what it
// touches: capture by value or by shared pointer, never by reference.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <type_traits>
#include <utility>

#include "src/async/offload.hpp"
#include "src/rust_audit/stop_signal.hpp"

namespace zarn::rust_audit {

// Completes kStoppedCallGrace after `stop` asked for the end; never when nothing will stop the
// job. Cancellable.
boost::asio::awaitable<void> stopped_call_left(AuditStopWait stop);

// `work`'s result, or its failure; AuditStopped once the job's stop left it behind.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> blocking_call(std::string lane, AuditStopWait stop, F work) {
  auto left = stopped_call_left(std::move(stop));
  async::PatientResult<F> done =
      co_await async::offload_in_lane_until(std::move(lane), std::move(left), std::move(work));
  if (!done) throw AuditStopped{};
  if constexpr (!std::is_void_v<std::invoke_result_t<F&>>) co_return std::move(*done);
}

}  // namespace zarn::rust_audit
