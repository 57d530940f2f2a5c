#pragma once
// Blocking work that does not answer (a call on a mount that stopped answering) holding one lane
// of async::offload_in_lane on the test runtime, so that later work of the lane waits for it as
// it would for the hung call.

#include <atomic>
#include <future>
#include <memory>
#include <string>

namespace zarn::test_support {

class HeldLane {
 public:
  // Takes `lane` (waiting for it when busy) and holds it until this value goes, 20 s at most.
  explicit HeldLane(std::string lane);
  HeldLane(const HeldLane&) = delete;
  HeldLane& operator=(const HeldLane&) = delete;
  ~HeldLane();

  // Whether the held work has ended, that is whether the 20 s have passed.
  bool ended() const { return *ended_; }

 private:
  std::promise<void> answers_;
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace zarn::test_support
