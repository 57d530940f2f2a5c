#pragma once
// A running zarn-agent for whole-process tests and benchmarks: started with its arguments and
// environment, its standard output and error collected as they come, so that a test can wait
// for a log line, send it a signal and wait for its exit.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zarn::test_support {

// Thread-safe: the reader threads append while the test waits and reads.
class AgentProcess {
 public:
  // What the process finds as its standard output: a pipe the test reads, or a pipe whose
  // reader has gone (every write fails with EPIPE, as when a terminal or a log reader went away).
  enum class Stdout { Collected, Closed };

  // Starts `program` (a path) with `args` and exactly `environment` ("NAME=value" entries).
  AgentProcess(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& environment, Stdout stdout_mode = Stdout::Collected);
  // Kills the process when it still runs, and reaps it.
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const noexcept { return pid_; }
  std::chrono::steady_clock::time_point started_at() const noexcept { return started_at_; }

  // Waits until standard output holds `text` at least `count` times; the moment the last of
  // them was seen, or none when `limit` passed first.
  std::optional<std::chrono::steady_clock::time_point> wait_for_output(std::string_view text,
                                                                       std::chrono::milliseconds limit,
                                                                       std::size_t count = 1);
  std::string out() const;
  std::string err() const;

  void signal(int signal) const;
  // The exit status (128 + the signal number when a signal ended it), or none when it still
  // runs after `limit`.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit);

 private:
  void read_into(int fd, std::string& buffer);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::chrono::steady_clock::time_point started_at_;
  mutable std::mutex mutex_;
  std::condition_variable grown_;
  std::string out_;  // guarded by mutex_
  std::string err_;  // guarded by mutex_
  std::vector<std::thread> readers_;
};

}  // namespace zarn::test_support
