#include "tests/support/held_lane.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <utility>

#include "src/async/offload.hpp"
#include "src/async/time.hpp"
#include "tests/support/run_async.hpp"

namespace zarn::test_support {

HeldLane::HeldLane(std::string lane) {
  auto hang = [answers = answers_.get_future().share(), ended = ended_] {
    answers.wait_for(std::chrono::seconds(20));
    *ended = true;
  };
  // The work has the lane once this returns; it runs on, left behind by its caller.
  run_async([](std::string lane, decltype(hang) work) -> boost::asio::awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    co_await (async::offload_in_lane(std::move(lane), std::move(work)) ||
              async::sleep_for(std::chrono::milliseconds(10)));
  }(std::move(lane), std::move(hang)));
}

HeldLane::~HeldLane() { answers_.set_value(); }

}  // namespace zarn::test_support
