#pragma once
// Tasks: spawn() starts a coroutine as a task of its own, on a strand of its own (a task that races
// operations with `||` or can be aborted must never run on two threads at once). Its TaskHandle
// can abort it: the abort takes effect at the task's next wait, where that wait throws, and every
// wait after it throws too. A task's failure is logged, never swallowed; an aborted task is logged
// at debug level only.
//
// A coroutine cannot co_await inside a catch handler, so work that goes on after a failure takes
// the failure as a value with failure_of(). Loops that do so per iteration must not swallow an
// abort (they would spin on failing waits):
//
//   for (;;) {
//     const std::exception_ptr failure = co_await failure_of(beat());
//     if (!failure) continue;
//     co_await throw_if_cancelled();   // an abort ends the loop here
//     spdlog::warn("heartbeat failed error={}", format_error_chain(failure));
//   }

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace zarn::async {

// Copyable; every copy refers to the same task. Dropping every handle leaves the task running.
// Thread-safe: abort(), finished() and join() may be used from any task or thread while the
// runtime lives.
class TaskHandle {
 public:
  // A handle to no task: abort() does nothing, finished() is true, join() returns at once.
  TaskHandle() = default;

  // Requests the task to stop at its next wait; returns at once. Nothing happens when the task
  // has ended already.
  void abort() const;

  // Whether the task has ended, by returning, failing or being aborted.
  bool finished() const;

  // Waits until the task has ended; its failure, if any, has been logged and is not rethrown.
  // Cancellable: a cancelled join() throws operation_aborted and leaves the task alone.
  boost::asio::awaitable<void> join() const;

 private:
  struct State;  // shared by the handles and the running task
  friend TaskHandle spawn(const boost::asio::any_io_executor&, boost::asio::awaitable<void>, std::string);
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

// Starts `task` on a fresh strand of the io_context that `executor` belongs to; `name` goes into
// its log lines. The executor of a running task is fine: the new task still gets its own strand.
TaskHandle spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task, std::string name);

// Throws operation_aborted when the calling task has been cancelled or aborted; otherwise returns
// at once.
boost::asio::awaitable<void> throw_if_cancelled();

// Awaits `operation` and returns its failure, or none when it succeeded (its result is dropped).
// An abort of the caller during `operation` is returned like any other failure.
template <class T>
boost::asio::awaitable<std::exception_ptr> failure_of(boost::asio::awaitable<T> operation) {
  std::exception_ptr failure;
  try {
    co_await std::move(operation);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failure;
}

// An operation's value or its failure. A race (`a || b`) waits for the first operation that
// succeeds and passes over one that fails, so a fallible operation races settled: its failure
// then ends the race as a value would, instead of leaving it to the other operations.
template <class T>
struct Settled {
  std::optional<T> value;
  std::exception_ptr failure;
};

template <class T>
boost::asio::awaitable<Settled<T>> settled(boost::asio::awaitable<T> operation) {
  Settled<T> result;
  try {
    result.value.emplace(co_await std::move(operation));
  } catch (...) {
    result.failure = std::current_exception();
  }
  co_return result;
}

namespace detail {
// A new strand on the io_context behind `executor` (not on `executor` itself, which may be a strand).
boost::asio::any_io_executor fresh_strand(const boost::asio::any_io_executor& executor);
}  // namespace detail

}  // namespace zarn::async
