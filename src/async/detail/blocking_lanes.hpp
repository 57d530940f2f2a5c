#pragma once
// The lanes of offload_in_lane (offload.hpp): one lane per path, taken by one piece of blocking
// work at a time.

#include "src/async/detail/wait_set.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <set>
#include <string>

namespace zarn::async::detail {

// Thread-safe. Shared by every runtime of the process: a lane is a path, the same whichever task
// asks.
class BlockingLanes : public WaitSet {
 public:
  static const std::shared_ptr<BlockingLanes>& process_lanes();

  // Returns once `lane` was free and is taken by the caller. Cancellable; a cancelled wait takes
  // nothing.
  static boost::asio::awaitable<void> enter(std::shared_ptr<BlockingLanes> lanes, std::string lane);
  // The same, giving up at `deadline`: whether the lane was taken.
  static boost::asio::awaitable<bool> enter_before(std::shared_ptr<BlockingLanes> lanes, std::string lane,
                                                   std::chrono::steady_clock::time_point deadline);
  // Frees `lane` for its next caller.
  void leave(const std::string& lane);

 private:
  std::set<std::string> busy_;  // guarded by mutex()
};

}  // namespace zarn::async::detail
