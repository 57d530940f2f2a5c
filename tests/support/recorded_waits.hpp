#pragma once
// A stand-in for the timers that job reports wait on between attempts: it records each delay
// asked for and returns at once, so retry tests see the back-off without sleeping through it.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace zarn::test_support {

// Thread-safe: the waits may come from any task.
class RecordedWaits {
 public:
  // The wait to hand to the code under test; it shares this record.
  std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> wait() {
    return [state = state_](std::chrono::nanoseconds delay) -> boost::asio::awaitable<void> {
      const std::lock_guard lock(state->mutex);
      state->waits.push_back(delay);
      co_return;
    };
  }

  std::vector<std::chrono::nanoseconds> waits() const {
    const std::lock_guard lock(state_->mutex);
    return state_->waits;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::chrono::nanoseconds> waits;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zarn::test_support
