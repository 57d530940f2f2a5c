#pragma once
// What a running generation watches besides its output: the job's stop signal.

#include <boost/asio/awaitable.hpp>

#include "src/execution/job_stop.hpp"

namespace zarn::backends {

// Returns the first value of the job's stop signal other than Continue that arrives after the
// call; a signal whose sender is gone never stops the generation (the wait goes on until it is
// cancelled). Cancellable.
boost::asio::awaitable<execution::JobStopSignal> wait_for_stop_signal(execution::JobStopReceiver& stop);

}  // namespace zarn::backends
