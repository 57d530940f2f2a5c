/*
 * Suspends coroutines until a condition on shared state holds. wait_until tests the condition and,
 * while it fails, parks the coroutine through suspend as an entry in waiters_. From there either
 * notify_all or a cancellation removes the entry under the mutex and hands it to complete, which
 * posts the handler, and the loop in wait_until then tests again or the error is thrown.
 */
#include "src/async/detail/wait_set.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>
#include <vector>

namespace zarn::async::detail {

namespace asio = boost::asio;

struct WaitSet::CancelHook {
  std::weak_ptr<WaitSet> set;
  std::uint64_t id;

  void operator()(asio::cancellation_type type) const {
    if (type == asio::cancellation_type::none) return;
    // The weak pointer keeps a late cancellation from prolonging the set's life; once the set is
    // gone this does nothing.
    if (auto owner = set.lock()) owner->cancel(id);
  }
};

WaitSet::~WaitSet() = default;

asio::awaitable<void> WaitSet::wait_until(std::shared_ptr<WaitSet> set, std::function<bool()> ready) {
  for (;;) {
    {
      std::lock_guard lock(set->mutex_);
      if (ready()) co_return;
    }
    co_await suspend(set, ready);
  }
}

asio::awaitable<void> WaitSet::suspend(std::shared_ptr<WaitSet> set, const std::function<bool()>& ready) {
  auto initiate = [&set, &ready](auto handler) {
    asio::any_io_executor executor =
        asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    std::unique_lock lock(set->mutex_);
    // The mutex was released after wait_until's test, so a notification may have come in between;
    // without this second test the waiter would sleep through it.
    if (ready()) {
      lock.unlock();
      complete(Waiter{Handler(std::move(handler)), std::move(executor)}, {});
      return;
    }
    const std::uint64_t id = set->next_id_++;
    // Wrapping the handler takes over its cancellation slot, so the hook goes on the wrapper's.
    Handler wrapped(std::move(handler));
    if (auto slot = wrapped.get_cancellation_slot(); slot.is_connected()) {
      slot.emplace<CancelHook>(CancelHook{set, id});
    }
    set->waiters_.emplace(id, Waiter{std::move(wrapped), std::move(executor)});
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
      std::move(initiate), asio::use_awaitable);
}

void WaitSet::notify_all() {
  std::map<std::uint64_t, Waiter> woken;
  {
    std::lock_guard lock(mutex_);
    woken.swap(waiters_);
  }
  // Runs unlocked on a private map, so waiters that register meanwhile land in waiters_ and wait
  // for the next notification.
  while (!woken.empty()) {
    auto node = woken.extract(woken.begin());
    complete(std::move(node.mapped()), {});
  }
}

void WaitSet::cancel(std::uint64_t id) {
  std::unique_lock lock(mutex_);
  auto it = waiters_.find(id);
  // No entry means notify_all took this waiter first; the wake-up stands, and the handler is not
  // completed twice.
  if (it == waiters_.end()) return;
  auto node = waiters_.extract(it);
  lock.unlock();
  complete(std::move(node.mapped()), asio::error::operation_aborted);
}

void WaitSet::complete(Waiter waiter, boost::system::error_code ec) {
  // Always through the waiter's executor: the waker may be another task on another thread, and
  // a coroutine must resume on its own executor (its strand), never inside the waker's call.
  auto executor = std::move(waiter.executor);
  asio::post(executor, [handler = std::move(waiter.handler), ec]() mutable { std::move(handler)(ec); });
}

}  // namespace zarn::async::detail
