#pragma once
// MlxWorkerProcess: one resident MLX helper, the child process that runs the helper program in
// "serve" mode with the model loaded once: its request pipe, its event lines, the tail of its
// standard error, the lock a request holds for its whole exchange, and stopping it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "src/async/async_mutex.hpp"
#include "src/async/process.hpp"
#include "src/async/process_io.hpp"
#include "src/async/task.hpp"

namespace zarn::backends {

// How much of a resident helper's standard error is kept: the last bytes, for the text of a
// failure, however long the helper lives.
inline constexpr std::size_t kMlxWorkerStderrTailBytes = 64 * 1024;

// What a resident helper's standard-error drain has kept; shared with the drain task.
struct MlxStderrTail {
  std::mutex mutex;
  std::string bytes;  // guarded by mutex
};

// Thread-safe through its lock: whoever holds `lock()` drives the process and its pipes.
class MlxWorkerProcess {
 public:
  // A helper started elsewhere, without pipes of the agent's.
  MlxWorkerProcess(const boost::asio::any_io_executor& executor, async::ChildProcess child);
  ~MlxWorkerProcess();
  MlxWorkerProcess(const MlxWorkerProcess&) = delete;
  MlxWorkerProcess& operator=(const MlxWorkerProcess&) = delete;

  // Starts `python` with the helper in "serve" mode for `model`, its three streams piped, and a
  // task on the caller's executor that drains its standard error for its whole life; the start
  // itself runs on the blocking pool. Usable at once: the helper reads its first request after
  // loading the model. Throws `Error` "failed to start resident MLX helper via {python}" over
  // the system's text, or "failed to capture resident MLX helper stdin|stdout|stderr".
  static boost::asio::awaitable<std::shared_ptr<MlxWorkerProcess>> start(std::string python, std::string model);

  async::AsyncMutex& lock() noexcept { return mutex_; }

  // The helper's standard input and its event lines; null for a helper without pipes. Use them
  // holding `lock()`.
  async::Pipe* input() noexcept { return input_ ? &*input_ : nullptr; }
  async::LineReader* events() noexcept { return events_ ? &*events_ : nullptr; }

  // The last `kMlxWorkerStderrTailBytes` of the helper's standard error once it has ended; empty
  // when the drain was taken before. Waits for the drain to end (call it after the helper's
  // output has ended).
  boost::asio::awaitable<std::string> take_stderr();

  // Kills the helper (its whole process group) and waits until it has exited; failures of
  // either step are ignored. Call it holding `lock()`.
  boost::asio::awaitable<void> kill();

 private:
  async::AsyncMutex mutex_;
  async::ChildProcess child_;
  std::optional<async::Pipe> input_;
  std::optional<async::LineReader> events_;
  std::optional<async::TaskHandle> stderr_drain_;
  std::shared_ptr<MlxStderrTail> stderr_tail_;
};

}  // namespace zarn::backends
