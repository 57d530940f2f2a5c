#pragma once
// A blocking lock that remembers a holder leaving by an exception: the state it guards may then
// be half-changed, so every later taker fails instead of using it. The flag is never cleared.

#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>

namespace zarn::status {

class PoisoningMutex {
 public:
  // `poisoned_message` is the text of the std::logic_error every taker gets once poisoned.
  explicit PoisoningMutex(std::string poisoned_message) : poisoned_message_(std::move(poisoned_message)) {}

  class Guard {
   public:
    // Blocks until the lock is free; throws std::logic_error, holding nothing, when poisoned.
    explicit Guard(PoisoningMutex& mutex) : mutex_(mutex), lock_(mutex.mutex_) {
      if (mutex_.poisoned_) {
        lock_.unlock();
        throw std::logic_error(mutex_.poisoned_message_);
      }
    }
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_on_entry_) mutex_.poisoned_ = true;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    PoisoningMutex& mutex_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_on_entry_ = std::uncaught_exceptions();
  };

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  std::string poisoned_message_;
};

}  // namespace zarn::status
