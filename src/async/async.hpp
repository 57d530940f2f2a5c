#pragma once
// The async toolkit every subsystem builds on: the task runtime and blocking offload, tasks that
// can be aborted, latest-value channels, unbounded queues, locks, fixed-period tickers, the
// interrupt signal, and child processes. Races take the first of several waits with `co_await (a || b)`
// (boost/asio/experimental/awaitable_operators.hpp); every wait here honours that cancellation.

#include "src/async/async_mutex.hpp"
#include "src/async/guarded.hpp"
#include "src/async/interrupt_waiter.hpp"
#include "src/async/interval_ticker.hpp"
#include "src/async/offload.hpp"
#include "src/async/process.hpp"
#include "src/async/process_io.hpp"
#include "src/async/process_run.hpp"
#include "src/async/runtime.hpp"
#include "src/async/task.hpp"
#include "src/async/time.hpp"
#include "src/async/unbounded_channel.hpp"
#include "src/async/watch.hpp"
