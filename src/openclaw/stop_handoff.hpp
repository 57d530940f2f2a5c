#pragma once
// Blocking work of the host raced against the job's stop. The work's podman commands watch for
// the stop themselves (to kill their program), but a program on a mount that stopped answering
// never starts, and its command never gets that far: the caller then goes on at the stop and
// leaves the work behind. Left behind, the work must not call the job's stop wait, whose state
// may be gone by then; it watches a channel of its own instead, set by the caller once the job's
// stop asks for a stop, and closed once the caller no longer waits (which also counts as a stop).

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <utility>

#include "src/async/offload.hpp"
#include "src/async/watch.hpp"
#include "src/openclaw/podman_operations.hpp"

namespace zarn::openclaw {

using OpenClawStopHandoff = async::Watch<bool>;

// Completes once `stop` asks for a stop, after telling `handoff` (when given); never when nothing
// will stop the job (no wait given, or it answers false). Cancellable; `handoff` closes as the
// wait ends.
boost::asio::awaitable<void> until_openclaw_stop(OpenClawStopWait stop,
                                                 std::optional<OpenClawStopHandoff::Sender> handoff = std::nullopt);

// The stop wait that blocking work gets: true once `handed` is set or closed.
OpenClawStopWait handed_openclaw_stop(OpenClawStopHandoff::Receiver handed);

// `work` (called with bounds of its own: `bounds`' limit and the handed-over stop) on the blocking
// pool, awaited until `bounds.stop` asks for a stop: its result, or none at the stop (for work
// without a result: whether it ended). Its failure before the stop is thrown. `work` must own
// what it touches: it may run on after the stop.
template <class Work>
auto offload_until_openclaw_stop(OpenClawCommandBounds bounds, Work work) {
  auto [handoff, handed] = OpenClawStopHandoff::channel(false);
  OpenClawCommandBounds own{.time_limit = bounds.time_limit, .stop = handed_openclaw_stop(std::move(handed))};
  auto call = [work = std::move(work), own = std::move(own)]() mutable { return work(own); };
  auto ended = until_openclaw_stop(std::move(bounds.stop), std::move(handoff));
  return async::offload_until(std::move(ended), std::move(call));
}

}  // namespace zarn::openclaw
