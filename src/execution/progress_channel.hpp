#pragma once
// The job's progress channel: an unbounded queue of GenerationProgressUpdate from execution (the
// backends, the audit runner) to the job's progress reporter. Beside the queue it carries the
// process id of the child that runs the job's generation while one runs, so that progress
// reports can measure that child as well as the agent.

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "src/async/unbounded_channel.hpp"
#include "src/execution/generation_progress.hpp"

namespace zarn::execution {

namespace detail {
struct BackendProcessCell {
  std::atomic<pid_t> pid{0};  // 0: no child runs the job now
};
}  // namespace detail

class ProgressReceiver;

// Marks a child as the one that generates for the job for as long as the mark lives. Ending it
// clears the mark, so that the job's later reports never measure a process id the system may
// since have given to another process; a mark set meanwhile by another child stays.
class [[nodiscard]] BackendProcessMark {
 public:
  BackendProcessMark(std::shared_ptr<detail::BackendProcessCell> cell, pid_t pid) : cell_(std::move(cell)), pid_(pid) {
    cell_->pid.store(pid_);
  }
  BackendProcessMark(const BackendProcessMark&) = delete;
  BackendProcessMark& operator=(const BackendProcessMark&) = delete;
  ~BackendProcessMark() {
    pid_t expected = pid_;
    cell_->pid.compare_exchange_strong(expected, 0);
  }

 private:
  std::shared_ptr<detail::BackendProcessCell> cell_;
  pid_t pid_;
};

// Copies are further senders. Thread-safe: send() and the process marks may come from any task.
class ProgressSender {
 public:
  // Queues the update; with the reporter gone it is dropped silently (false).
  bool send(GenerationProgressUpdate update) const { return sender_.send(std::move(update)); }

  // Marks `pid` as the child that generates for the job until the mark ends.
  BackendProcessMark mark_backend_process(pid_t pid) const { return {cell_, pid}; }

 private:
  friend std::pair<ProgressSender, ProgressReceiver> progress_channel();
  ProgressSender(async::UnboundedChannel<GenerationProgressUpdate>::Sender sender,
                 std::shared_ptr<detail::BackendProcessCell> cell)
      : sender_(std::move(sender)), cell_(std::move(cell)) {}

  async::UnboundedChannel<GenerationProgressUpdate>::Sender sender_;
  std::shared_ptr<detail::BackendProcessCell> cell_;
};

// The reporter's end. Move-only; used by one task at a time.
class ProgressReceiver {
 public:
  async::UnboundedChannel<GenerationProgressUpdate>::Receiver& updates() noexcept { return updates_; }
  // The child that generates for the job now, if any.
  std::optional<pid_t> backend_process() const {
    const pid_t pid = cell_->pid.load();
    return pid == 0 ? std::nullopt : std::optional<pid_t>(pid);
  }

 private:
  friend std::pair<ProgressSender, ProgressReceiver> progress_channel();
  ProgressReceiver(async::UnboundedChannel<GenerationProgressUpdate>::Receiver updates,
                   std::shared_ptr<detail::BackendProcessCell> cell)
      : updates_(std::move(updates)), cell_(std::move(cell)) {}

  async::UnboundedChannel<GenerationProgressUpdate>::Receiver updates_;
  std::shared_ptr<detail::BackendProcessCell> cell_;
};

// A new channel: its senders for execution, its receiver for the progress reporter.
inline std::pair<ProgressSender, ProgressReceiver> progress_channel() {
  auto [sender, receiver] = async::UnboundedChannel<GenerationProgressUpdate>::channel();
  auto cell = std::make_shared<detail::BackendProcessCell>();
  return {ProgressSender(std::move(sender), cell), ProgressReceiver(std::move(receiver), cell)};
}

}  // namespace zarn::execution
