#pragma once
// UnboundedChannel<T>: a queue between tasks that never makes its writers wait. Any number of
// Senders (copies) push values; one Receiver takes them in order. When the last Sender is gone
// the Receiver drains what is left and then sees the end; once the Receiver is gone, sends are
// dropped and report that nobody listens.
//
//   auto [tx, rx] = UnboundedChannel<Update>::channel();
//   while (auto update = co_await rx.receive()) { ... }   // nullopt: closed and empty

#include "src/async/detail/wait_set.hpp"

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zarn::async {

template <class T>
class UnboundedChannel {
  struct State : detail::WaitSet {
    // All guarded by mutex().
    std::deque<T> queue;
    std::size_t senders = 1;
    bool receiver_alive = true;
  };

 public:
  // A writer. Copies are further writers; the channel closes when the last one goes.
  // Thread-safety: send() may be called from any thread; one Sender object is not shared
  // between threads without a lock.
  class Sender {
   public:
    Sender(const Sender& other) : state_(other.state_) {
      std::lock_guard lock(state_->mutex());
      ++state_->senders;
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
      std::swap(state_, other.state_);
      return *this;
    }
    ~Sender() {
      if (!state_) return;
      bool closed = false;
      {
        std::lock_guard lock(state_->mutex());
        closed = --state_->senders == 0;
      }
      if (closed) state_->notify_all();
    }

    // Queues `value` and wakes the receiver; false, with the value dropped, once the receiver is gone.
    bool send(T value) const {
      {
        std::lock_guard lock(state_->mutex());
        if (!state_->receiver_alive) return false;
        state_->queue.push_back(std::move(value));
      }
      state_->notify_all();
      return true;
    }

   private:
    friend class UnboundedChannel;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  // The one reader. Move-only; used by one task at a time.
  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Receiver() { release(); }

    // The oldest queued value, waiting for one when the queue is empty; nullopt once every
    // Sender is gone and the queue is empty. Cancellable: a cancelled wait throws
    // operation_aborted and takes nothing from the queue.
    boost::asio::awaitable<std::optional<T>> receive() {
      co_await wait_ready();
      co_return try_receive();
    }

    // Waits until a value is queued or every Sender is gone; takes nothing. Racing this wait
    // against others (`||`) cannot lose a value, which a racing receive() could: it may have
    // taken one just as another operand won.
    boost::asio::awaitable<void> wait_ready() {
      auto state = state_;
      std::shared_ptr<detail::WaitSet> waits = state;
      std::function<bool()> ready = [&state] { return !state->queue.empty() || state->senders == 0; };
      co_await detail::WaitSet::wait_until(std::move(waits), std::move(ready));
    }

    // The oldest queued value without waiting; nullopt when the queue is empty.
    std::optional<T> try_receive() {
      std::lock_guard lock(state_->mutex());
      if (state_->queue.empty()) return std::nullopt;
      std::optional<T> value(std::move(state_->queue.front()));
      state_->queue.pop_front();
      return value;
    }

    // Whether every Sender is gone and nothing is left to take.
    bool is_closed_and_empty() const {
      std::lock_guard lock(state_->mutex());
      return state_->senders == 0 && state_->queue.empty();
    }

   private:
    friend class UnboundedChannel;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void release() {
      if (!state_) return;
      std::deque<T> dropped;
      {
        std::lock_guard lock(state_->mutex());
        state_->receiver_alive = false;
        dropped.swap(state_->queue);
      }
      state_.reset();
    }

    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> channel() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace zarn::async
