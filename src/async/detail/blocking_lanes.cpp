#include "src/async/detail/blocking_lanes.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <utility>

#include "src/async/time.hpp"

namespace zarn::async::detail {

const std::shared_ptr<BlockingLanes>& BlockingLanes::process_lanes() {
  // Never destroyed: work left running at the exit may still leave its lane.
  static const auto* lanes = new std::shared_ptr<BlockingLanes>(std::make_shared<BlockingLanes>());
  return *lanes;
}

boost::asio::awaitable<void> BlockingLanes::enter(std::shared_ptr<BlockingLanes> lanes, std::string lane) {
  BlockingLanes& self = *lanes;
  for (;;) {
    co_await WaitSet::wait_until(lanes, [&self, &lane] { return !self.busy_.contains(lane); });
    // Another waiter woken by the same leave may have taken it first.
    const std::lock_guard lock(self.mutex());
    if (self.busy_.insert(lane).second) co_return;
  }
}

boost::asio::awaitable<bool> BlockingLanes::enter_before(std::shared_ptr<BlockingLanes> lanes, std::string lane,
                                                         std::chrono::steady_clock::time_point deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  BlockingLanes& self = *lanes;
  for (;;) {
    // Only the wait races the deadline: the lane is taken after the race, so a lost race never
    // holds it.
    auto free = WaitSet::wait_until(lanes, [&self, &lane] { return !self.busy_.contains(lane); });
    const auto first = co_await (std::move(free) || sleep_until(deadline));
    if (first.index() == 1) co_return false;
    const std::lock_guard lock(self.mutex());
    if (self.busy_.insert(lane).second) co_return true;
  }
}

void BlockingLanes::leave(const std::string& lane) {
  {
    const std::lock_guard lock(mutex());
    busy_.erase(lane);
  }
  notify_all();
}

}  // namespace zarn::async::detail
