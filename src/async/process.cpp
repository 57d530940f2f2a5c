// Children are started with posix_spawn rather than Boost.Process's fork launcher: with several io
// threads the fork launcher can hang or leave forked copies of the agent running, and it leaks
// descriptors. A child is waited for through its pidfd, a wait that takes part in per-operation
// cancellation and resumes the waiter on its own executor.

#include "src/async/process.hpp"

#include "core/types/unique_fd.hpp"
#include "src/async/detail/descendant_reaper.hpp"
#include "src/async/offload.hpp"
#include "src/async/time.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

extern char** environ;

namespace zarn::async {

namespace asio = boost::asio;

namespace {

[[noreturn]] void throw_os_error(int error, const char* what = nullptr) {
  if (what != nullptr) throw std::system_error(error, std::system_category(), what);
  throw std::system_error(error, std::system_category());
}

// Writing into a pipe whose reader has gone must fail with EPIPE, not end the agent with SIGPIPE.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

void kill_group(pid_t pgid) noexcept {
  if (pgid > 0) ::kill(-pgid, SIGKILL);
}

// How long a contained command's reaper may take to end everything once its lifeline is closed.
// It needs milliseconds; one that takes longer was stopped or is stuck, and is ended outright.
constexpr std::chrono::seconds kReaperGrace{2};

// Ends a reaper that did not end on its own: first its children (the program, and orphans it
// adopted) with their groups, read from the kernel's list while the reaper still holds them,
// then the reaper itself. SIGKILL ends a stopped process as well.
void kill_reaper_outright(pid_t reaper) noexcept {
  try {
    std::ifstream children(fmt::format("/proc/{0}/task/{0}/children", reaper));
    for (pid_t child = 0; children >> child;) {
      kill_group(child);
      ::kill(child, SIGKILL);
    }
  } catch (...) {
    // Without the list the reaper's end still frees the check; its leftovers pass up to init.
  }
  ::kill(reaper, SIGKILL);
}

// Ends what a child runs: its group, or, through the lifeline of a contained command, everything
// the program started (its reaper kills it all, then itself).
void end_child(pid_t pid, UniqueFd& lifeline) noexcept {
  if (lifeline.get() >= 0) {
    lifeline.close();
  } else {
    kill_group(pid);
  }
}

void check_no_nul(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument), "nul byte found in provided data");
  }
}

std::vector<std::string> child_environment(const Command& command) {
  std::map<std::string, std::string> variables;
  if (!command.clear_environment) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      const auto eq = text.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      variables.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
  }
  for (const auto& [name, value] : command.environment) {
    if (name.empty() || name.find('=') != std::string::npos) {
      throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                              fmt::format("invalid environment variable name \"{}\"", name));
    }
    check_no_nul(name);
    if (value) {
      check_no_nul(*value);
      variables.insert_or_assign(name, *value);
    } else {
      variables.erase(name);
    }
  }
  std::vector<std::string> entries;
  entries.reserve(variables.size());
  for (const auto& [name, value] : variables) entries.push_back(name + "=" + value);
  return entries;
}

// The search path the child will see: its own PATH when the command sets one, else ours.
std::string search_path(const Command& command) {
  if (auto it = command.environment.find("PATH"); it != command.environment.end()) return it->second.value_or("");
  if (!command.clear_environment) {
    if (const char* path = std::getenv("PATH")) return path;
  }
  return "/usr/local/bin:/usr/bin:/bin";
}

// The program as the child will run it, or the error of the search (ENOENT, EACCES).
struct ProgramSearch {
  std::string path;
  int error = 0;
};

ProgramSearch search_program(const Command& command) {
  const std::string& program = command.program;
  if (program.empty()) return {.error = ENOENT};
  check_no_nul(program);
  if (program.find('/') != std::string::npos) return {.path = program};
  const std::string path = search_path(command);
  int error = ENOENT;
  std::string_view rest = path;
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    const std::string candidate = dir.empty() ? program : fmt::format("{}/{}", dir, program);
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return {.path = dir.empty() ? "./" + program : candidate};
      error = EACCES;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {.error = error};
}

std::string resolve_program(const Command& command) {
  ProgramSearch found = search_program(command);
  if (found.error != 0) throw_os_error(found.error);
  return std::move(found.path);
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

struct PipeEnds {
  UniqueFd parent;
  UniqueFd child;
};

PipeEnds make_pipe(bool child_reads) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_os_error(errno, "failed to create a pipe");
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  if (child_reads) return {std::move(write_end), std::move(read_end)};
  return {std::move(read_end), std::move(write_end)};
}

// posix_spawn's attribute and file-action objects, destroyed on scope exit.
struct SpawnSetup {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

void check_spawn_call(int rc) {
  if (rc != 0) throw_os_error(rc);
}

}  // namespace

bool program_on_search_path(const Command& command) { return find_program(command).has_value(); }

std::string program_lane(const Command& command) { return "start " + command.program; }

std::optional<std::string> find_program(const Command& command) {
  try {
    ProgramSearch found = search_program(command);
    if (found.error != 0) return std::nullopt;
    return std::move(found.path);
  } catch (const std::system_error&) {
    return std::nullopt;  // a NUL in the name
  }
}

// ---- ExitStatus ----

bool ExitStatus::success() const noexcept { return code() == 0; }

std::optional<int> ExitStatus::code() const noexcept {
  if (WIFEXITED(wait_status_)) return WEXITSTATUS(wait_status_);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const noexcept {
  if (WIFSIGNALED(wait_status_)) return WTERMSIG(wait_status_);
  return std::nullopt;
}

std::string ExitStatus::to_string() const {
  if (auto exit_code = code()) return fmt::format("exit status: {}", *exit_code);
  if (auto number = signal()) {
    const char* name = ::sigabbrev_np(*number);
    if (name == nullptr) return fmt::format("terminated by signal {}", *number);
    return fmt::format("terminated by signal {} (SIG{})", *number, name);
  }
  return fmt::format("wait status {:#x}", wait_status_);
}

// ---- ChildProcess ----

namespace {

UniqueFd open_pidfd(pid_t pid) {
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.get() < 0) throw_os_error(errno, "pidfd_open");
  return pidfd;
}

}  // namespace

struct ChildProcess::Impl {
  Impl(const asio::any_io_executor& executor, pid_t pid, UniqueFd lifeline)
      : pid(pid), lifeline(std::move(lifeline)), pidfd(executor, open_pidfd(pid).release()) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    // A dropped child whose end the reactor did not see: its context went away first (the
    // runtime's own end). It was killed, but one stuck in the kernel (on a mount that stopped
    // answering) ends only when the kernel lets it: a thread of its own reaps it then, and the
    // end of the runtime does not wait.
    if (status || !dropped) return;
    int wait_status = 0;
    pid_t ended = 0;
    while ((ended = ::waitpid(pid, &wait_status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (ended != 0) return;
    try {
      std::thread([child = pid] {
        int ignored = 0;
        while (::waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    } catch (const std::system_error&) {
      // No thread to spare: the child stays unreaped until the agent itself ends.
    }
  }

  // Also the id of the child's process group.
  pid_t pid;
  // A contained command's: closing it has the reaper end everything.
  UniqueFd lifeline;
  // When the agent closed the lifeline to end a contained command, and whether the reaper has
  // been killed since because it did not end within its grace.
  std::optional<std::chrono::steady_clock::time_point> released_at;
  bool reaper_killed = false;
  // Readable once the child has ended.
  asio::posix::stream_descriptor pidfd;
  std::optional<ExitStatus> status;
  // The ChildProcess is gone and the child ended; reaping is left to reap_when_ended.
  bool dropped = false;

  // Reaps a dropped child once its pidfd shows that it has ended, never in a blocking wait on
  // this thread: the kernel frees a large process slowly (about 0.1 s a GiB), and that time
  // belongs to no task. The wait owns the child's state until then.
  static void reap_when_ended(std::shared_ptr<Impl> self) {
    Impl& impl = *self;
    impl.pidfd.async_wait(asio::posix::descriptor_base::wait_read,
                          [self = std::move(self)](const boost::system::error_code& error) mutable {
                            int wait_status = 0;
                            pid_t ended = 0;
                            while ((ended = ::waitpid(self->pid, &wait_status, WNOHANG)) < 0 && errno == EINTR) {
                            }
                            if (ended == self->pid) {
                              self->reaped(wait_status);
                            } else if (ended == 0 && !error) {
                              reap_when_ended(std::move(self));  // a readiness seen too early
                            }
                          });
  }

  // After wait() has reaped the child.
  void reaped(int wait_status) {
    status.emplace(wait_status);
    // Waits of other tasks end, and find the status.
    boost::system::error_code ignored;
    pidfd.close(ignored);
    // A reaper leaves nothing behind; it is alone in its group.
    if (lifeline.get() >= 0) {
      lifeline.close();
      return;
    }
    // Anything the child left behind in its group. The kernel keeps the group's number reserved
    // while a member lives, so this reaches only the child's own leftovers.
    kill_group(pid);
  }
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl, ChildPipes pipes)
    : pipes(std::move(pipes)), impl_(std::move(impl)) {}

ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    ChildProcess old(std::move(*this));
    pipes = std::move(other.pipes);
    impl_ = std::move(other.impl_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (!impl_ || impl_->status) return;
  // No grace here: a dropped child is ended at once, and a stopped reaper would never end.
  if (impl_->lifeline.get() >= 0) {
    impl_->lifeline.close();
    kill_reaper_outright(impl_->pid);
  }
  end_child(impl_->pid, impl_->lifeline);
  impl_->dropped = true;
  Impl::reap_when_ended(std::shared_ptr<Impl>(std::move(impl_)));
}

pid_t ChildProcess::id() const noexcept { return impl_ ? impl_->pid : -1; }

std::optional<ExitStatus> ChildProcess::exit_status() const noexcept {
  return impl_ ? impl_->status : std::nullopt;
}

void ChildProcess::kill() noexcept {
  if (!impl_ || impl_->status) return;
  if (impl_->lifeline.get() >= 0 && !impl_->released_at) impl_->released_at = std::chrono::steady_clock::now();
  end_child(impl_->pid, impl_->lifeline);
}

asio::awaitable<ExitStatus> ChildProcess::wait() {
  Impl* impl = impl_.get();
  while (!impl->status) {
    int wait_status = 0;
    const pid_t ended = ::waitpid(impl->pid, &wait_status, WNOHANG);
    if (ended == impl->pid) {
      impl->reaped(wait_status);
      break;
    }
    if (ended < 0 && errno == EINTR) continue;
    if (ended < 0) throw_os_error(errno, "waitpid");
    // A reaper told to end gets its grace, then is ended outright.
    std::optional<std::chrono::steady_clock::time_point> grace_end;
    if (impl->released_at && !impl->reaper_killed) {
      grace_end = *impl->released_at + kReaperGrace;
      if (std::chrono::steady_clock::now() >= *grace_end) {
        impl->reaper_killed = true;
        kill_reaper_outright(impl->pid);
        continue;
      }
    }
    // The status is taken only from a child found ended. The pidfd has been reported ready while
    // its child still ran (seen under load), and a blocking waitpid would then hold this I/O
    // thread until the child ended.
    boost::system::error_code error;
    auto readable = impl->pidfd.async_wait(asio::posix::descriptor_base::wait_read,
                                           asio::redirect_error(asio::use_awaitable, error));
    if (grace_end) {
      using namespace asio::experimental::awaitable_operators;
      const auto first = co_await (std::move(readable) || sleep_until(*grace_end));
      if (first.index() == 1) continue;  // the grace is over
    } else {
      co_await std::move(readable);
    }
    if (error && !impl->status) throw boost::system::system_error(error);
  }
  co_return *impl->status;
}

namespace {

// What the child needs at its start, prepared by the parent: the child may not allocate.
struct LaunchPlan {
  std::string program;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::array<Stdio, 3> modes;
  std::array<int, 3> child_ends;  // -1 for /dev/null
  const char* working_directory;  // null: the agent's own
  const std::vector<ResourceLimit>* limits;
  int lifeline = -1;  // a contained command's: the reaper's end of its lifeline
  pid_t agent = 0;    // for a child that ends with the agent: the agent's pid
};

pid_t launch_with_posix_spawn(const LaunchPlan& plan) {
  SpawnSetup setup;
  sigset_t signals;
  sigemptyset(&signals);
  check_spawn_call(posix_spawnattr_setsigmask(&setup.attributes, &signals));
  sigfillset(&signals);
  check_spawn_call(posix_spawnattr_setsigdefault(&setup.attributes, &signals));
  check_spawn_call(posix_spawnattr_setpgroup(&setup.attributes, 0));
  check_spawn_call(posix_spawnattr_setflags(
      &setup.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  for (int fd = 0; fd < 3; ++fd) {
    if (plan.modes[fd] == Stdio::Piped) {
      check_spawn_call(posix_spawn_file_actions_adddup2(&setup.actions, plan.child_ends[fd], fd));
    } else {
      check_spawn_call(
          posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0));
    }
  }
  check_spawn_call(posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3));
  if (plan.working_directory != nullptr) {
    check_spawn_call(posix_spawn_file_actions_addchdir_np(&setup.actions, plan.working_directory));
  }
  pid_t pid = -1;
  check_spawn_call(
      ::posix_spawn(&pid, plan.program.c_str(), &setup.actions, &setup.attributes, plan.argv.data(), plan.envp.data()));
  return pid;
}

[[noreturn]] void report_and_exit(int report_fd, int error) noexcept {
  while (::write(report_fd, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Default dispositions for every signal and an empty mask, in a child forked from the agent.
void reset_signals() noexcept {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &default_action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The child's side of launch_with_fork: async-signal-safe calls only. A failing step sends its
// errno through `report_fd` (closed on exec, so the parent reads nothing when the exec worked).
[[noreturn]] void exec_forked_child(const LaunchPlan& plan, int report_fd) noexcept {
  const auto fail = [report_fd](int error) { report_and_exit(report_fd, error); };
  reset_signals();
  if (::setpgid(0, 0) != 0) fail(errno);
  if (plan.agent > 0) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    // An agent that ended before the request was made sends no signal any more.
    if (::getppid() != plan.agent) ::_exit(127);
  }

  // Move the pipe ends out of the way of the standard descriptors before taking those over.
  std::array<int, 3> ends = plan.child_ends;
  for (int& end : ends) {
    if (end >= 0 && end < 3 && (end = ::fcntl(end, F_DUPFD_CLOEXEC, 3)) < 0) fail(errno);
  }
  for (int fd = 0; fd < 3; ++fd) {
    int source = ends[fd];
    if (source < 0 && (source = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY)) < 0) fail(errno);
    if (source != fd && ::dup2(source, fd) < 0) fail(errno);
  }
  if (report_fd > 3) ::close_range(3, static_cast<unsigned>(report_fd) - 1, 0);
  ::close_range(static_cast<unsigned>(report_fd) + 1, ~0U, 0);
  if (plan.working_directory != nullptr && ::chdir(plan.working_directory) != 0) fail(errno);
  for (const ResourceLimit& limit : *plan.limits) {
    const rlim_t value = limit.value >= RLIM_INFINITY ? RLIM_INFINITY : static_cast<rlim_t>(limit.value);
    const rlimit both{value, value};
    if (::setrlimit(static_cast<__rlimit_resource_t>(limit.resource), &both) != 0) fail(errno);
  }
  ::execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
  report_and_exit(report_fd, errno);
}

// The reaper's side of launch_with_fork for a contained command: it starts the program as its
// own child, in a group of the program's own, and stays to reap what the program leaves.
[[noreturn]] void contain_forked_child(const LaunchPlan& plan, int report_fd) noexcept {
  const auto fail = [report_fd](int error) { report_and_exit(report_fd, error); };
  reset_signals();
  if (::setpgid(0, 0) != 0) fail(errno);
  int child_signals = detail::become_descendant_reaper();
  if (child_signals < 0) fail(errno);
  // The reaper keeps only these two; the standard descriptors become /dev/null.
  int lifeline = plan.lifeline;
  if (lifeline < 3 && (lifeline = ::fcntl(lifeline, F_DUPFD_CLOEXEC, 3)) < 0) fail(errno);
  if (child_signals < 3 && (child_signals = ::fcntl(child_signals, F_DUPFD_CLOEXEC, 3)) < 0) fail(errno);
  // _Fork, unlike fork, runs no handler of the agent's: the locks they take may be held for good
  // in this copy of the agent.
  const pid_t program = ::_Fork();
  if (program < 0) fail(errno);
  if (program == 0) exec_forked_child(plan, report_fd);
  detail::reap_descendants(program, lifeline, child_signals);
}

pid_t launch_with_fork(const LaunchPlan& plan) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw_os_error(errno, "failed to create a pipe");
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);
  if (report_write.get() < 3) {
    const int moved = ::fcntl(report_write.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) throw_os_error(errno);
    report_write = UniqueFd(moved);
  }
  // No handler of the agent may run in the child before it has reset them all.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (plan.lifeline >= 0) contain_forked_child(plan, report_write.get());
    exec_forked_child(plan, report_write.get());
  }
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) throw_os_error(fork_error);
  report_write = UniqueFd();

  int child_error = 0;
  ssize_t n = 0;
  while ((n = ::read(report_read.get(), &child_error, sizeof child_error)) < 0 && errno == EINTR) {
  }
  if (n == 0) return pid;
  int ignored = 0;
  while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
  }
  throw_os_error(n == static_cast<ssize_t>(sizeof child_error) ? child_error : EIO);
}

// The thread that forks the children that end with the agent. The kernel sends a child's
// parent-death signal when the thread that forked it ends, not when the agent does, and the
// threads that start children (the blocking pool's, a test's own) may end before the agent. This
// one waits for work until the agent ends.
class LastingForker {
 public:
  static LastingForker& instance() {
    static LastingForker* const forker = new LastingForker();  // never destroyed, like its thread
    return *forker;
  }

  // launch_with_fork(plan) on the lasting thread; its result or its exception.
  pid_t launch(const LaunchPlan& plan) {
    std::packaged_task<pid_t()> task([&plan] { return launch_with_fork(plan); });
    std::future<pid_t> launched = task.get_future();
    {
      const std::lock_guard lock(mutex_);
      queue_.push_back(&task);
    }
    queued_.notify_one();
    return launched.get();
  }

 private:
  LastingForker() { std::thread([this] { serve(); }).detach(); }

  [[noreturn]] void serve() {
    // The agent's signals are for its other threads to take.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    for (;;) {
      std::packaged_task<pid_t()>* task = nullptr;
      {
        std::unique_lock lock(mutex_);
        queued_.wait(lock, [this] { return !queue_.empty(); });
        task = queue_.front();
        queue_.pop_front();
      }
      (*task)();
    }
  }

  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<std::packaged_task<pid_t()>*> queue_;  // guarded by mutex_; each waited for by its caller
};

pid_t launch(const LaunchPlan& plan, bool forked) {
  if (plan.agent > 0) return LastingForker::instance().launch(plan);
  return forked ? launch_with_fork(plan) : launch_with_posix_spawn(plan);
}

}  // namespace

ChildProcess ChildProcess::spawn(const asio::any_io_executor& executor, const Command& command, ChildStdio stdio) {
  ignore_sigpipe();
  LaunchPlan plan;
  plan.program = resolve_program(command);
  std::vector<std::string> argv_storage;
  argv_storage.reserve(command.args.size() + 1);
  argv_storage.push_back(command.program);
  for (const auto& arg : command.args) {
    check_no_nul(arg);
    argv_storage.push_back(arg);
  }
  std::vector<std::string> env_storage = child_environment(command);
  check_no_nul(command.working_directory.native());

  plan.modes = {stdio.input, stdio.output, stdio.error};
  std::array<UniqueFd, 3> parent_ends;
  std::array<UniqueFd, 3> child_ends;
  for (int fd = 0; fd < 3; ++fd) {
    plan.child_ends[fd] = -1;
    if (plan.modes[fd] != Stdio::Piped) continue;
    auto ends = make_pipe(fd == 0);
    parent_ends[fd] = std::move(ends.parent);
    child_ends[fd] = std::move(ends.child);
    plan.child_ends[fd] = child_ends[fd].get();
  }
  plan.argv = c_strings(argv_storage);
  plan.envp = c_strings(env_storage);
  plan.working_directory = command.working_directory.empty() ? nullptr : command.working_directory.c_str();
  plan.limits = &command.resource_limits;
  PipeEnds lifeline;
  if (command.contain_descendants) {
    lifeline = make_pipe(true);
    plan.lifeline = lifeline.child.get();
  }

  if (command.end_with_agent && !command.contain_descendants) plan.agent = ::getpid();
  const pid_t pid = launch(plan, !command.resource_limits.empty() || command.contain_descendants);
  for (auto& end : child_ends) end = UniqueFd();
  lifeline.child = UniqueFd();

  std::unique_ptr<Impl> impl;
  ChildPipes pipes;
  try {
    impl = std::make_unique<Impl>(executor, pid, std::move(lifeline.parent));
    if (parent_ends[0].get() >= 0) pipes.input.emplace(executor, parent_ends[0].release());
    if (parent_ends[1].get() >= 0) pipes.output.emplace(executor, parent_ends[1].release());
    if (parent_ends[2].get() >= 0) pipes.error.emplace(executor, parent_ends[2].release());
  } catch (...) {
    end_child(pid, impl ? impl->lifeline : lifeline.parent);
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    throw;
  }
  return ChildProcess(std::move(impl), std::move(pipes));
}

asio::awaitable<ChildProcess> ChildProcess::start(const Command& command, ChildStdio stdio) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  if (find_blocking_pool(executor) == nullptr) co_return spawn(executor, command, stdio);
  // The program's file may lie on a mount that stopped answering: its starts take turns, so
  // that one that hangs holds one thread however often the program is asked for, and a stopped
  // caller leaves it (a child it started after all is killed then).
  auto launch = [executor, command, stdio] { return spawn(executor, command, stdio); };
  co_return co_await offload_in_lane(program_lane(command), std::move(launch));
}

}  // namespace zarn::async
