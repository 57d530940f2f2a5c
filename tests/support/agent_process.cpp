/*
 * Starts a program with posix_spawn, its standard output and error going into pipes, and follows
 * it until it is gone. Reader threads drain the pipes into the buffers under mutex_ and notify
 * grown_, on which wait_for_output sleeps. wait_for_exit polls waitpid and keeps the result in
 * status_, which tells the destructor whether there is still a process to kill and reap. The
 * readers run until their pipes reach end of file, and the destructor joins them last.
 */
#include "tests/support/agent_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

#include "tests/support/child_processes.hpp"
#include "tests/support/subprocess.hpp"

namespace zarn::test_support {
namespace {

// Matches do not overlap, as the search resumes behind each one: "aa" occurs twice in "aaaa". The
// needle must not be empty, or the search would never move on.
std::size_t occurrences(std::string_view haystack, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// An exit with 3 gives 3, an end by SIGKILL (9) gives 128 + 9 = 137, as a shell reports it.
int exit_status_of(int wait_status) {
  return WIFSIGNALED(wait_status) ? 128 + WTERMSIG(wait_status) : WEXITSTATUS(wait_status);
}

}  // namespace

AgentProcess::AgentProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& environment, Stdout stdout_mode) {
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps these descriptors out of the started program; the copies that dup2 makes
  // as 1 and 2 lose the flag and stay open there.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto c_argv = c_strings(argv);
  auto c_env = c_strings(environment);
  // The signals start with their default effect, as under a shell or a service manager,
  // whatever this test program set for itself.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int signal : {SIGPIPE, SIGINT, SIGTERM}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // The signal set counts only with this flag. Without it, a signal this process ignores would
  // stay ignored across the exec.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  started_at_ = std::chrono::steady_clock::now();
  const int rc = posix_spawn(&pid_, program.c_str(), &actions, &attributes, c_argv.data(), c_env.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // While this process held a write end, the readers would never see end of file and the
  // destructor's join would hang.
  close(out_pipe[1]);
  close(err_pipe[1]);
  // posix_spawn returns the error number itself. No reader owns the read ends yet, so they are
  // closed here before the throw.
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
  }
  // No reader runs for standard output in this mode, so out_ stays empty.
  if (stdout_mode == Stdout::Closed) {
    close(out_pipe[0]);
  } else {
    readers_.emplace_back([this, fd = out_pipe[0]] { read_into(fd, out_); });
  }
  readers_.emplace_back([this, fd = err_pipe[0]] { read_into(fd, err_); });
}

AgentProcess::~AgentProcess() {
  if (!status_) {
    // A killed agent stops none of the tool servers it started (each leads a process group of its
    // own), so they would outlive the test: end their groups with it.
    const std::vector<pid_t> children = child_processes(pid_);
    ::kill(pid_, SIGKILL);
    int wait_status = 0;
    ::waitpid(pid_, &wait_status, 0);
    // The children were listed before the kill because orphans get another parent and could no
    // longer be found by pid_. A negative number addresses the whole group, which exists only
    // where the child leads it.
    for (const pid_t child : children) ::kill(::getpgid(child) == child ? -child : child, SIGKILL);
  }
  for (auto& reader : readers_) reader.join();
}

// Runs on a reader thread and owns `fd`, which it closes at end of file or on a read error.
void AgentProcess::read_into(int fd, std::string& buffer) {
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    {
      const std::lock_guard lock(mutex_);
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    grown_.notify_all();
  }
  close(fd);
}

std::optional<std::chrono::steady_clock::time_point> AgentProcess::wait_for_output(std::string_view text,
                                                                                   std::chrono::milliseconds limit,
                                                                                   std::size_t count) {
  std::unique_lock lock(mutex_);
  // The whole buffer is counted anew at each wake-up, so text that came before the call counts,
  // and so does text split over two reads.
  const bool seen = grown_.wait_for(lock, limit, [&] { return occurrences(out_, text) >= count; });
  if (!seen) return std::nullopt;
  return std::chrono::steady_clock::now();
}

std::string AgentProcess::out() const {
  const std::lock_guard lock(mutex_);
  return out_;
}

std::string AgentProcess::err() const {
  const std::lock_guard lock(mutex_);
  return err_;
}

void AgentProcess::signal(int signal) const { ::kill(pid_, signal); }

std::optional<int> AgentProcess::wait_for_exit(std::chrono::milliseconds limit) {
  // A process can be reaped only once, so later calls answer from the kept status.
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int wait_status = 0;
    const pid_t done = ::waitpid(pid_, &wait_status, WNOHANG);
    if (done == pid_) {
      status_ = exit_status_of(wait_status);
      return status_;
    }
    // Checked after waitpid, so even a limit of zero looks at the process once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace zarn::test_support
