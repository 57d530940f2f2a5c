/*
 * Turns SIGINT and SIGTERM into a latched flag that coroutines can wait for. The listener is
 * installed once, by listen or by the first wait, and its handler sets fired under the mutex and
 * then notifies the wait set, whose waiters test the flag again. The state is shared, so a wait in
 * progress keeps it alive by its own pointer.
 */
#include "src/async/interrupt_waiter.hpp"

#include "src/async/detail/wait_set.hpp"

#include <boost/asio/signal_set.hpp>
#include <spdlog/spdlog.h>

#include <csignal>
#include <functional>
#include <optional>

namespace zarn::async {

namespace asio = boost::asio;

struct InterruptWaiter::State : detail::WaitSet {
  explicit State(asio::any_io_executor executor) : executor(std::move(executor)) {}
  asio::any_io_executor executor;
  // Guarded by mutex(). The listener stays installed after it fired, so that further interrupts
  // during the shutdown that follows have no effect.
  std::optional<asio::signal_set> signals;
  bool fired = false;

  // Called with mutex() held (from listen() or the readiness test of the first wait).
  static void install_listener(const std::shared_ptr<State>& state);
};

InterruptWaiter::InterruptWaiter(const asio::any_io_executor& executor) : state_(std::make_shared<State>(executor)) {}

InterruptWaiter::~InterruptWaiter() {
  std::lock_guard lock(state_->mutex());
  if (state_->signals) {
    boost::system::error_code ignored;
    state_->signals->cancel(ignored);
    state_->signals->clear(ignored);
  }
}

void InterruptWaiter::listen() {
  std::lock_guard lock(state_->mutex());
  if (!state_->signals && !state_->fired) State::install_listener(state_);
}

asio::awaitable<void> InterruptWaiter::wait() {
  auto state = state_;
  // Installing inside the test works because wait_until runs it with the mutex held, so
  // simultaneous first waits install one listener. If installing fails, fired is already true on
  // the return below, and the wait ends without suspending.
  std::function<bool()> ready = [&state] {
    if (!state->signals && !state->fired) State::install_listener(state);
    return state->fired;
  };
  std::shared_ptr<detail::WaitSet> waits = state;
  co_await detail::WaitSet::wait_until(std::move(waits), std::move(ready));
}

bool InterruptWaiter::fired() const {
  std::lock_guard lock(state_->mutex());
  return state_->fired;
}

void InterruptWaiter::State::install_listener(const std::shared_ptr<State>& state) {
  boost::system::error_code ec;
  auto& signals = state->signals.emplace(state->executor);
  signals.add(SIGINT, ec);
  if (!ec) signals.add(SIGTERM, ec);
  if (ec) {
    spdlog::warn("failed to install the interrupt listener; treating it as an interrupt error={}", ec.message());
    state->fired = true;
    return;
  }
  // A strong pointer here would form a cycle: the state owns the signal set, whose pending handler
  // would own the state.
  std::weak_ptr<State> weak = state;
  signals.async_wait([weak](const boost::system::error_code& error, int) {
    if (error == asio::error::operation_aborted) return;
    auto state = weak.lock();
    if (!state) return;
    {
      std::lock_guard lock(state->mutex());
      state->fired = true;
    }
    // Called after the lock's scope ends, since notify_all takes the same non-recursive mutex.
    state->notify_all();
  });
}

}  // namespace zarn::async
