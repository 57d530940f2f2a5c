#pragma once
// KeptMeasure: a figure of the host that is measured by a call that may block for long (the free
// space of a disk: statvfs on a hung network or FUSE mount does not return for seconds), asked
// for often (every heartbeat). The call always runs on the blocking pool. A caller gets the value
// kept from the last measure of the same key at once, and a fresh measure starts beside it for
// the next caller; only the first caller for a key waits for a measure, and that wait is
// cancellable like any other, so a hung measure never holds a task past its stop. A first
// measure that outlasts the patience (a healthy disk answers in microseconds) leaves the
// figure unknown until it ends. While one measure of a key runs, no other of that key starts:
// a hung mount ties up one pool thread, not one per heartbeat. A value younger than
// `refresh_after` is served without a new measure: a trip to the pool costs an idle agent more
// than the measure itself, and free space a few seconds old serves as well as one a heartbeat old.

#include "src/async/detail/wait_set.hpp"
#include "src/async/runtime.hpp"
#include "src/async/time.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

namespace zarn::async {

// Thread-safe: get() may be called from any task at once. Copies share what is kept.
template <class Key, class Value>
class KeptMeasure {
 public:
  // Blocking; reports a failure in its value (an unknown figure), never by throwing.
  using Measure = std::function<Value(const Key&)>;

  static constexpr std::chrono::seconds kPatience{1};
  static constexpr std::chrono::seconds kRefreshAfter{5};

  // `unknown`: what a first measure that outlasts `patience` leaves kept.
  KeptMeasure(Measure measure, Value unknown, std::chrono::nanoseconds patience = kPatience,
              std::chrono::nanoseconds refresh_after = kRefreshAfter)
      : state_(std::make_shared<State>(std::move(measure), std::move(unknown))),
        patience_(patience),
        refresh_after_(refresh_after) {}

  // The value kept for `key`, or, when there is none yet, the value of a measure awaited for
  // the patience at most.
  boost::asio::awaitable<Value> get(Key key) const { return get(std::move(key), patience_); }

  // The same with another patience for a first measure: for a caller that needs the answer
  // more than it needs it soon (a registration, where a slow probe must not count as failed).
  boost::asio::awaitable<Value> get(Key key, std::chrono::nanoseconds patience) const {
    using namespace boost::asio::experimental::awaitable_operators;
    const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    boost::asio::thread_pool& pool = blocking_pool_of(executor);
    std::optional<Value> kept;
    {
      const std::lock_guard lock(state_->mutex());
      bool stale = true;
      if (const auto found = state_->kept.find(key); found != state_->kept.end()) {
        kept = found->second.value;
        const auto& at = found->second.measured_at;
        stale = !at || std::chrono::steady_clock::now() - *at >= refresh_after_;
      }
      if (stale && !state_->measuring.contains(key)) {
        state_->measuring.insert(key);
        start(pool, key);
      }
    }
    if (kept) co_return std::move(*kept);
    auto measured = detail::WaitSet::wait_until(state_, [state = state_.get(), &key] {
      return state->kept.contains(key);
    });
    co_await (std::move(measured) || sleep_for(patience));
    const std::lock_guard lock(state_->mutex());
    co_return state_->kept.try_emplace(key, Kept{state_->unknown, std::nullopt}).first->second.value;
  }

 private:
  struct Kept {
    Value value;
    // None for the unknown figure a first measure left behind by outlasting the patience.
    std::optional<std::chrono::steady_clock::time_point> measured_at;
  };
  struct State : detail::WaitSet {
    State(Measure measure, Value unknown) : measure(std::move(measure)), unknown(std::move(unknown)) {}
    const Measure measure;
    const Value unknown;
    // Guarded by mutex().
    std::map<Key, Kept> kept;
    std::set<Key> measuring;
  };

  // Called with the state's mutex held; the measure runs and ends without it.
  void start(boost::asio::thread_pool& pool, const Key& key) const {
    boost::asio::post(pool, [state = state_, key] {
      Value value = state->measure(key);
      const auto measured_at = std::chrono::steady_clock::now();
      {
        const std::lock_guard lock(state->mutex());
        state->kept.insert_or_assign(key, Kept{std::move(value), measured_at});
        state->measuring.erase(key);
      }
      state->notify_all();
    });
  }

  std::shared_ptr<State> state_;
  std::chrono::nanoseconds patience_;
  std::chrono::nanoseconds refresh_after_;
};

}  // namespace zarn::async
