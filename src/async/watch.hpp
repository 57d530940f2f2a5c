#pragma once
// Watch<T>: a latest-value channel. One Sender replaces the value; any number of Receivers read
// the newest one and can wait for a value they have not seen yet. Old values are never queued:
// a slow reader skips straight to the newest. Dropping the Sender closes the channel, which a
// waiting reader observes; once every Receiver is gone, sends report that nobody listens.
//
//   auto [stop_tx, stop_rx] = Watch<JobStopSignal>::channel(JobStopSignal::Continue);
//   while (auto signal = co_await stop_rx.changed()) { ... }   // nullopt: the sender is gone

#include "src/async/detail/wait_set.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zarn::async {

template <class T>
class Watch {
  struct State : detail::WaitSet {
    explicit State(T initial) : value(std::move(initial)) {}
    // All guarded by mutex().
    T value;
    std::uint64_t version = 0;
    bool closed = false;
    std::size_t receivers = 1;
  };

 public:
  class Receiver;

  // The one writer. Move-only; its destruction closes the channel.
  // Thread-safety: send() may be called from any thread; one Sender object is not shared
  // between threads without a lock.
  class Sender {
   public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        close();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { close(); }

    // Replaces the value and wakes the readers, but only while at least one Receiver exists:
    // with none left the value is dropped, nothing changes and the result is false.
    bool send(T value) {
      {
        std::lock_guard lock(state_->mutex());
        if (state_->receivers == 0) return false;
        state_->value = std::move(value);
        ++state_->version;
      }
      state_->notify_all();
      return true;
    }

    // Whether any Receiver still exists.
    bool has_receivers() const {
      std::lock_guard lock(state_->mutex());
      return state_->receivers != 0;
    }

   private:
    friend class Watch;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void close() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex());
        state_->closed = true;
      }
      state_->notify_all();
      state_.reset();
    }

    std::shared_ptr<State> state_;
  };

  // A reader. Copies are independent readers that start having seen what the original had seen.
  // Thread-safety: different Receivers may be used concurrently; one Receiver object is used by
  // one task at a time.
  class Receiver {
   public:
    Receiver(const Receiver& other) : state_(other.state_), seen_(other.seen_) { add_receiver(); }
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}
    Receiver& operator=(Receiver other) noexcept {
      std::swap(state_, other.state_);
      std::swap(seen_, other.seen_);
      return *this;
    }
    ~Receiver() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex());
      --state_->receivers;
    }

    // The newest value, without marking it seen.
    T current() const {
      std::lock_guard lock(state_->mutex());
      return state_->value;
    }

    // Whether the Sender is gone.
    bool is_closed() const {
      std::lock_guard lock(state_->mutex());
      return state_->closed;
    }

    // Waits for a value this reader has not seen yet and returns it (marking it seen). A value sent
    // before the call and not yet seen returns at once. Returns nullopt once the channel is closed
    // and nothing unseen is left. Cancellable: a cancelled wait throws operation_aborted and
    // leaves the reader as it was.
    boost::asio::awaitable<std::optional<T>> changed() {
      auto state = state_;
      const std::uint64_t seen = seen_;
      std::shared_ptr<detail::WaitSet> waits = state;
      std::function<bool()> ready = [&state, seen] { return state->version != seen || state->closed; };
      co_await detail::WaitSet::wait_until(std::move(waits), std::move(ready));
      std::lock_guard lock(state->mutex());
      if (state->version == seen) co_return std::nullopt;
      seen_ = state->version;
      co_return state->value;
    }

   private:
    friend class Watch;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void add_receiver() {
      std::lock_guard lock(state_->mutex());
      ++state_->receivers;
    }

    std::shared_ptr<State> state_;
    std::uint64_t seen_ = 0;
  };

  // A new channel holding `initial`, which its first Receiver counts as seen.
  static std::pair<Sender, Receiver> channel(T initial) {
    auto state = std::make_shared<State>(std::move(initial));
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace zarn::async
