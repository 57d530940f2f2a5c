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

#include "src/async/detail/wait_set.hpp"
#include "src/async/runtime.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace zarn::async {

namespace detail {

// Calls `f` on the pool thread: its result goes into `box` (an optional, or a bool for void),
// its failure is returned.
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

}  // namespace detail

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> offload(F f) {
  namespace asio = boost::asio;
  using Result = std::invoke_result_t<F&>;
  // The completion carries the result in an optional so that a failure needs no value of Result.
  using Box = std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>>;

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
  namespace asio = boost::asio;
  using Result = std::invoke_result_t<F&>;
  using Box = std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>>;
  // Shared by the work and the caller, so that either may go first.
  struct Outcome : detail::WaitSet {
    bool done = false;  // guarded by mutex(), like the two below
    Box box{};
    std::exception_ptr failure;
  };

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto outcome = std::make_shared<Outcome>();
  asio::post(blocking_pool_of(executor), [outcome, f = std::move(f)]() mutable {
    Box box{};
    std::exception_ptr failure = detail::run_into(f, box);
    {
      const std::lock_guard lock(outcome->mutex());
      outcome->box = std::move(box);
      outcome->failure = failure;
      outcome->done = true;
    }
    outcome->notify_all();
  });
  co_await detail::WaitSet::wait_until(outcome, [state = outcome.get()] { return state->done; });
  // Done is final: the work no longer touches the outcome.
  if (outcome->failure) std::rethrow_exception(outcome->failure);
  if constexpr (!std::is_void_v<Result>) co_return std::move(*outcome->box);
}

}  // namespace zarn::async
