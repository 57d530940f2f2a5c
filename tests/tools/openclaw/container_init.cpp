// The first process of a stand-in container run with --init, as podman's init (catatonit) behaves:
// it runs the container's command as its child, reaps every process that is left to it in the
// container's PID namespace, hands every signal it receives on to the command, and exits with the
// command's status as soon as the command ends, which stops the container.
//
// Every signal is blocked and read from a signalfd, so the kernel delivers to it even the signals
// that a process inside the container sends (an init with default dispositions would never see
// those): `kill 1` and `kill -HUP 1` reach the command through it, as they do in podman.
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace {

// Signals that only the kernel sends, for a fault of this process: left unblocked so that they
// end it instead of being handed on.
constexpr std::array kFaultSignals{SIGFPE, SIGILL, SIGSEGV, SIGBUS, SIGABRT, SIGTRAP, SIGSYS};

int status_of(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  sigset_t handled;
  sigset_t original;
  sigfillset(&handled);
  for (const int signal : kFaultSignals) sigdelset(&handled, signal);
  if (::sigprocmask(SIG_SETMASK, &handled, &original) != 0) return 1;
  const int signals = ::signalfd(-1, &handled, SFD_CLOEXEC);
  if (signals < 0) return 1;

  const pid_t command = ::fork();
  if (command < 0) return 1;
  if (command == 0) {
    ::sigprocmask(SIG_SETMASK, &original, nullptr);
    ::execvp(argv[1], argv + 1);
    ::_exit(127);
  }
  for (;;) {
    signalfd_siginfo info{};
    if (::read(signals, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (info.ssi_signo != SIGCHLD) {
      ::kill(command, static_cast<int>(info.ssi_signo));
      continue;
    }
    for (;;) {
      int wait_status = 0;
      const pid_t ended = ::waitpid(-1, &wait_status, WNOHANG);
      if (ended <= 0) break;
      if (ended == command) return status_of(wait_status);
    }
  }
}
