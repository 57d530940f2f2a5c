#include "src/async/detail/descendant_reaper.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>

namespace zarn::async::detail {

namespace {

// Standard streams to /dev/null, every descriptor but `a` and `b` (both at least 3) closed: the
// reaper must hold none of the program's pipes, or its readers would wait for the reaper too.
void keep_only(int a, int b) noexcept {
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) {
    if (null >= 0 && null != fd) ::dup2(null, fd);
  }
  const int low = a < b ? a : b;
  const int high = a < b ? b : a;
  ::close_range(3, static_cast<unsigned>(low) - 1, 0);
  if (high > low + 1) ::close_range(static_cast<unsigned>(low) + 1, static_cast<unsigned>(high) - 1, 0);
  ::close_range(static_cast<unsigned>(high) + 1, ~0U, 0);
}

// SIGKILL to every process whose parent the reaper now is, as the kernel lists them. False when
// the kernel keeps no such list (built without CONFIG_PROC_CHILDREN).
bool kill_children(pid_t self) noexcept {
  // "/proc/self/task/{self}/children", written without the allocating formatters.
  char path[64] = "/proc/self/task/";
  std::size_t length = sizeof "/proc/self/task/" - 1;
  char digits[16];
  std::size_t count = 0;
  for (pid_t rest = self; rest > 0 && count < sizeof digits; rest /= 10) digits[count++] = static_cast<char>('0' + rest % 10);
  while (count > 0) path[length++] = digits[--count];
  for (const char c : "/children") path[length++] = c;  // the terminating NUL included

  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  pid_t pid = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] >= '0' && buffer[i] <= '9') {
        pid = pid * 10 + (buffer[i] - '0');
      } else if (pid > 0) {
        ::kill(pid, SIGKILL);
        pid = 0;
      }
    }
  }
  if (pid > 0) ::kill(pid, SIGKILL);
  ::close(fd);
  return true;
}

// Ends the reaper as `status` says the program ended.
[[noreturn]] void end_as(pid_t self, int status) noexcept {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);  // the program's crash is not the reaper's
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::kill(self, signal);
    ::_exit(128 + signal);
  }
  ::_exit(127);
}

}  // namespace

int become_descendant_reaper() noexcept {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return -1;
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  if (::sigprocmask(SIG_BLOCK, &child, nullptr) != 0) return -1;
  return ::signalfd(-1, &child, SFD_NONBLOCK | SFD_CLOEXEC);
}

void reap_descendants(pid_t program, int lifeline, int child_signals) noexcept {
  keep_only(lifeline, child_signals);
  const pid_t self = ::getpid();
  int program_status = 0;
  bool program_ended = false;
  bool killed = false;
  pollfd watched[2] = {{lifeline, POLLIN, 0}, {child_signals, POLLIN, 0}};
  while (!program_ended && !killed) {
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      killed = true;  // blind from here on: end it all rather than wait for nothing
      break;
    }
    // The agent writes nothing: anything on the lifeline means it was closed.
    if (watched[0].revents != 0) killed = true;
    if (watched[1].revents != 0) {
      signalfd_siginfo info;
      while (::read(child_signals, &info, sizeof info) > 0) {
      }
      int status = 0;
      pid_t ended = 0;
      while ((ended = ::waitpid(-1, &status, WNOHANG)) > 0) {
        if (ended == program) {
          program_status = status;
          program_ended = true;
        }
      }
    }
  }

  ::kill(-program, SIGKILL);
  const bool listed = kill_children(self);
  for (;;) {
    // Without the kernel's list only the program can be waited for: the orphans it left pass
    // on to the reaper's own parent's reaper when the reaper ends.
    if (!listed && program_ended) break;
    int status = 0;
    const pid_t ended = ::waitpid(listed ? -1 : program, &status, 0);
    if (ended < 0) {
      if (errno == EINTR) continue;
      break;  // ECHILD: nothing left
    }
    if (ended == program && !program_ended) {
      program_status = status;
      program_ended = true;
    }
    if (!listed) break;
    kill_children(self);  // orphans of the process just reaped are the reaper's now
  }
  if (killed) ::kill(self, SIGKILL);
  end_as(self, program_status);
}

}  // namespace zarn::async::detail
