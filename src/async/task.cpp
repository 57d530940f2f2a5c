#include "src/async/task.hpp"

#include "core/error/error.hpp"
#include "src/async/detail/wait_set.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include <functional>

namespace zarn::async {

namespace asio = boost::asio;

struct TaskHandle::State : detail::WaitSet {
  State(std::string name, asio::any_io_executor strand) : name(std::move(name)), strand(std::move(strand)) {}

  const std::string name;
  const asio::any_io_executor strand;
  // Used only on the strand: emitting on another thread would race with the task's own waits.
  asio::cancellation_signal abort_signal;
  // Guarded by mutex(). Set on the strand, so an abort posted there sees whether the task has
  // ended and never reaches a finished coroutine's cancellation state.
  bool finished = false;
  bool abort_requested = false;
};

void TaskHandle::abort() const {
  if (!state_) return;
  asio::post(state_->strand, [state = state_] {
    {
      std::lock_guard lock(state->mutex());
      if (state->finished) return;
      state->abort_requested = true;
    }
    // Terminal: the only kind a coroutine's default filter lets through.
    state->abort_signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex());
  return state_->finished;
}

asio::awaitable<void> TaskHandle::join() const {
  if (!state_) co_return;
  auto state = state_;
  std::function<bool()> ready = [&state] { return state->finished; };
  std::shared_ptr<detail::WaitSet> waits = state;
  co_await detail::WaitSet::wait_until(std::move(waits), std::move(ready));
}

TaskHandle spawn(const asio::any_io_executor& executor, asio::awaitable<void> task, std::string name) {
  auto state = std::make_shared<TaskHandle::State>(std::move(name), detail::fresh_strand(executor));
  // Runs on the strand, like abort's emit, so the two never interleave.
  auto on_end = [state](std::exception_ptr failure) {
    bool aborted = false;
    {
      std::lock_guard lock(state->mutex());
      aborted = state->abort_requested;
    }
    // Logged before joiners wake, so that a join() sees the failure already reported.
    if (failure && aborted) {
      spdlog::debug("task aborted task={} error={}", state->name, format_error_chain(failure));
    } else if (failure) {
      spdlog::error("task failed task={} error={}", state->name, format_error_chain(failure));
    }
    {
      std::lock_guard lock(state->mutex());
      state->finished = true;
    }
    state->notify_all();
  };
  // co_spawn enters the coroutine through dispatch(), which runs it at once on the caller's thread
  // when the new strand is idle; the task would then run inside spawn() itself. Posting the start
  // keeps the spawner and the task apart.
  asio::post(state->strand, [state, task = std::move(task), on_end = std::move(on_end)]() mutable {
    asio::co_spawn(state->strand, std::move(task),
                   asio::bind_cancellation_slot(state->abort_signal.slot(), std::move(on_end)));
  });
  return TaskHandle(std::move(state));
}

asio::awaitable<void> throw_if_cancelled() {
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

namespace detail {
namespace {

// The executor under any strands `executor` is wrapped in.
asio::any_io_executor unstranded(const asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return strand->get_inner_executor();
  }
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return unstranded(strand->get_inner_executor());
  }
  return executor;
}

}  // namespace

asio::any_io_executor fresh_strand(const asio::any_io_executor& executor) {
  const asio::any_io_executor inner = unstranded(executor);
  if (const auto* io = inner.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(inner);
}

}  // namespace detail
}  // namespace zarn::async
