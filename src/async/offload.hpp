#pragma once
// offload(f): runs blocking work on the runtime's blocking pool and resumes the awaiting coroutine
// on its own executor (its strand) with f's result, or rethrows f's exception there.
//
// g++ 12 destroys some temporaries twice when they share a full expression with co_await, so name
// the callable first:    auto read = [path] { return read_file(path); };
//                        std::string text = co_await offload(std::move(read));
//
// The work cannot be interrupted: a cancelled or aborted caller still waits for f to return
// (which is what keeps f's captures valid). Keep offloaded work bounded.
//
// offload_if_pooled(f) is offload(f) for code that also runs on a bare io_context without a
// blocking pool (a test's own context): there f runs on the calling thread.
//
// offload_abandonable(f) is for work that may hang (a file system that stops answering, a child
// that will not die): a cancelled or aborted caller resumes at once with operation_aborted, so
// the wait takes part in races against the stop, and f runs on to its end with nobody to take
// its result. So f must own everything it touches: capture by value or by shared pointer.
//
// offload_in_lane(lane, f) is offload_abandonable(f) for work on one path (a file, a folder, a
// program to start), named by `lane`: f starts only once no earlier work of the same lane runs.
// A call that never returns then holds one blocking thread, however often the path is asked for
// again (a job after another, a heartbeat after another); later callers wait for the lane, not
// on the pool, and that wait is cancellable like any other.
//
// offload_within(patience, f) is offload_abandonable(f) for a caller that must go on without
// the answer (a heartbeat, a clean-up after a job's report): the result, or none once
// `patience` has passed (for work without a result: whether it ended). f's failure within the
// patience is thrown. offload_in_lane_within(lane, patience, f) is the same in a lane, the wait
// for the lane counted in the patience. offload_to_own_thread_within(patience, f) is the same on
// a thread of its own, for work that must not queue behind busy pool threads (the last write of
// a stop, which the end of the runtime would drop with the pool's queue); it throws
// std::system_error when no thread can be made.
//
// offload_until(ended, f) is offload_abandonable(f) for a caller that goes on without the answer
// once `ended` completes (a job's stop, say): f's result, or none when `ended` came first (for
// work without a result: whether it ended); f's failure before that is thrown.
// offload_in_lane_until(lane, ended, f) is the same in a lane; a wait for the lane that `ended`
// cuts short leaves f never run.

#include "src/async/detail/blocking_lanes.hpp"
#include "src/async/detail/wait_set.hpp"
#include "src/async/runtime.hpp"
#include "src/async/task.hpp"
#include "src/async/time.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace zarn::async {

namespace detail {

// What offloaded work gives back: its result in an optional (a bool for void), so that a failure
// needs no value of the result.
template <class F>
using OffloadBox = std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, bool,
                                      std::optional<std::invoke_result_t<F&>>>;

// Calls `f` on the pool thread: its result goes into `box`, its failure is returned.
template <class F, class Box>
std::exception_ptr run_into(F& f, Box& box) noexcept {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      f();
    } else {
      box.emplace(f());
    }
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// The outcome of abandonable work, shared by the work and its caller so that either may go first.
template <class Box>
struct AbandonableOutcome : WaitSet {
  bool done = false;  // guarded by mutex(), like the two below
  Box box{};
  std::exception_ptr failure;
};

// The outcome of `f` and the job that fills it, for a thread to run; `after` runs on that thread
// once f has ended, before the outcome is told. Both must own what they touch.
template <class F>
auto abandonable_job(F f, std::function<void()> after = {}) {
  using Box = OffloadBox<F>;
  auto outcome = std::make_shared<AbandonableOutcome<Box>>();
  auto job = [outcome, f = std::move(f), after = std::move(after)]() mutable {
    Box box{};
    std::exception_ptr failure = run_into(f, box);
    if (after) after();
    {
      const std::lock_guard lock(outcome->mutex());
      outcome->box = std::move(box);
      outcome->failure = failure;
      outcome->done = true;
    }
    outcome->notify_all();
  };
  return std::pair{std::move(outcome), std::move(job)};
}

// Starts `f` on `pool` (see abandonable_job).
template <class F>
std::shared_ptr<AbandonableOutcome<OffloadBox<F>>> start_abandonable(boost::asio::thread_pool& pool, F f,
                                                                     std::function<void()> after = {}) {
  auto [outcome, job] = abandonable_job(std::move(f), std::move(after));
  boost::asio::post(pool, std::move(job));
  return outcome;
}

// The result of started abandonable work, or none once `patience` has passed.
template <class F>
boost::asio::awaitable<OffloadBox<F>> await_within(std::shared_ptr<AbandonableOutcome<OffloadBox<F>>> outcome,
                                                   std::chrono::nanoseconds patience) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The wait for the outcome never fails (a failure is in the outcome), so the race ends with
  // whichever comes first.
  auto ended = WaitSet::wait_until(outcome, [state = outcome.get()] { return state->done; });
  const auto first = co_await (std::move(ended) || sleep_for(patience));
  if (first.index() == 1) co_return OffloadBox<F>{};
  if (outcome->failure) std::rethrow_exception(outcome->failure);
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    co_return true;
  } else {
    co_return std::move(outcome->box);
  }
}

// f with its result in an OffloadBox, so that a race can tell it from none.
template <class F>
auto boxed(F f) {
  return [f = std::move(f)]() mutable -> OffloadBox<F> {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      f();
      return true;
    } else {
      return OffloadBox<F>(std::in_place, f());
    }
  };
}

// The box of boxed work, or an empty one once `ended` came first.
template <class Box>
boost::asio::awaitable<Box> box_until(boost::asio::awaitable<Box> work, boost::asio::awaitable<void> ended) {
  using namespace boost::asio::experimental::awaitable_operators;
  // A race waits for the first operation that succeeds: settled, the work's failure ends it too.
  auto done = settled(std::move(work));
  auto first = co_await (std::move(done) || std::move(ended));
  if (first.index() == 1) co_return Box{};
  Settled<Box>& result = std::get<0>(first);
  if (result.failure) std::rethrow_exception(result.failure);
  co_return std::move(*result.value);
}

// Waits, cancellably, for the outcome of start_abandonable and gives its result.
template <class Result, class Box>
boost::asio::awaitable<Result> await_abandonable(std::shared_ptr<AbandonableOutcome<Box>> outcome) {
  co_await WaitSet::wait_until(outcome, [state = outcome.get()] { return state->done; });
  // Done is final: the work no longer touches the outcome.
  if (outcome->failure) std::rethrow_exception(outcome->failure);
  if constexpr (!std::is_void_v<Result>) co_return std::move(*outcome->box);
}

}  // namespace detail

// What offload_within and its kin give: f's result, or none when the patience passed first (for
// work without a result: whether it ended).
template <class F>
using PatientResult = detail::OffloadBox<F>;

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> offload(F f) {
  namespace asio = boost::asio;
  using Result = std::invoke_result_t<F&>;
  using Box = detail::OffloadBox<F>;

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::thread_pool& pool = blocking_pool_of(executor);
  auto initiate = [&pool, &f](auto handler) {
    auto resume_on = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    asio::post(pool, [&f, handler = std::move(handler), resume_on]() mutable {
      Box box{};
      std::exception_ptr failure = detail::run_into(f, box);
      asio::dispatch(resume_on, [handler = std::move(handler), failure, box = std::move(box)]() mutable {
        std::move(handler)(failure, std::move(box));
      });
    });
  };
  Box box = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Box)>(
      std::move(initiate), asio::use_awaitable);
  if constexpr (!std::is_void_v<Result>) co_return std::move(*box);
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> offload_if_pooled(F f) {
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  if (find_blocking_pool(executor) == nullptr) co_return f();
  co_return co_await offload(std::move(f));
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> offload_abandonable(F f) {
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  auto outcome = detail::start_abandonable(blocking_pool_of(executor), std::move(f));
  co_return co_await detail::await_abandonable<std::invoke_result_t<F&>>(std::move(outcome));
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> offload_in_lane(std::string lane, F f) {
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  boost::asio::thread_pool& pool = blocking_pool_of(executor);
  const std::shared_ptr<detail::BlockingLanes>& lanes = detail::BlockingLanes::process_lanes();
  co_await detail::BlockingLanes::enter(lanes, lane);
  auto leave = [lanes, lane] { lanes->leave(lane); };
  auto outcome = detail::start_abandonable(pool, std::move(f), std::move(leave));
  co_return co_await detail::await_abandonable<std::invoke_result_t<F&>>(std::move(outcome));
}

template <class F>
boost::asio::awaitable<PatientResult<F>> offload_within(std::chrono::nanoseconds patience, F f) {
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  auto outcome = detail::start_abandonable(blocking_pool_of(executor), std::move(f));
  co_return co_await detail::await_within<F>(std::move(outcome), patience);
}

template <class F>
boost::asio::awaitable<PatientResult<F>> offload_in_lane_within(std::string lane,
                                                                     std::chrono::nanoseconds patience, F f) {
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  boost::asio::thread_pool& pool = blocking_pool_of(executor);
  const auto deadline = deadline_after(patience);
  const std::shared_ptr<detail::BlockingLanes>& lanes = detail::BlockingLanes::process_lanes();
  if (!co_await detail::BlockingLanes::enter_before(lanes, lane, deadline)) co_return PatientResult<F>{};
  auto leave = [lanes, lane] { lanes->leave(lane); };
  auto outcome = detail::start_abandonable(pool, std::move(f), std::move(leave));
  co_return co_await detail::await_within<F>(std::move(outcome), deadline - std::chrono::steady_clock::now());
}

template <class F>
boost::asio::awaitable<PatientResult<F>> offload_until(boost::asio::awaitable<void> ended, F f) {
  auto work = offload_abandonable(detail::boxed(std::move(f)));
  co_return co_await detail::box_until(std::move(work), std::move(ended));
}

template <class F>
boost::asio::awaitable<PatientResult<F>> offload_in_lane_until(std::string lane, boost::asio::awaitable<void> ended,
                                                               F f) {
  auto work = offload_in_lane(std::move(lane), detail::boxed(std::move(f)));
  co_return co_await detail::box_until(std::move(work), std::move(ended));
}

template <class F>
boost::asio::awaitable<PatientResult<F>> offload_to_own_thread_within(std::chrono::nanoseconds patience, F f) {
  auto [outcome, job] = detail::abandonable_job(std::move(f));
  std::thread(std::move(job)).detach();
  co_return co_await detail::await_within<F>(std::move(outcome), patience);
}

}  // namespace zarn::async
