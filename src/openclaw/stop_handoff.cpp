/*
 * Turns the job's stop wait into one that completes only at a stop and passes the stop on over a
 * channel, from which work left behind gets a stop wait of its own.
 */
#include "src/openclaw/stop_handoff.hpp"

#include "src/async/time.hpp"

namespace zarn::openclaw {
namespace {

boost::asio::awaitable<bool> handed_stop_asked(OpenClawStopHandoff::Receiver handed) {
  co_await handed.changed();
  co_return true;
}

}  // namespace

boost::asio::awaitable<void> until_openclaw_stop(OpenClawStopWait stop,
                                                 std::optional<OpenClawStopHandoff::Sender> handoff) {
  if (stop) {
    const bool stopped = co_await stop();
    if (stopped) {
      if (handoff) handoff->send(true);
      co_return;
    }
  }
  // Returning here would read as a stop, so the wait sleeps on until cancelled.
  for (;;) co_await async::sleep_for(async::kMaxWait);
}

OpenClawStopWait handed_openclaw_stop(OpenClawStopHandoff::Receiver handed) {
  return [handed] { return handed_stop_asked(handed); };
}

}  // namespace zarn::openclaw
