#pragma once
// Child processes. A Command names a program and its arguments (never a shell line), its
// environment and working directory. ChildProcess starts it in a process group of its own and
// owns that whole group: when the child is killed, when its exit has been seen, and when the
// ChildProcess goes away, every process left in the group is killed with SIGKILL, so nothing the
// child started can outlive it holding our pipes (a killed `cargo` leaves no test binaries behind).
// A process that leaves the group (a daemon that calls setsid) escapes that, unless the command
// is contained: then a small reaper process stands between the agent and the program and takes
// every such orphan down with it (detail/descendant_reaper.hpp).
//
// For one-shot runs with captured output and a time limit, see process_run.hpp.
//
// A command with resource limits or that ends with the agent is started by fork and exec instead
// of posix_spawn, which has no way to set them: the child then calls only async-signal-safe
// functions between the two, so a lock held by another thread of the agent at the fork cannot
// hang it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zarn::async {

// One resource limit of a child (RLIMIT_CPU, RLIMIT_AS, ...), its soft and hard value alike.
struct ResourceLimit {
  int resource;
  std::uint64_t value;
  friend bool operator==(const ResourceLimit&, const ResourceLimit&) = default;
};

struct Command {
  // A path (when it holds a "/"), or a name looked up on the search path: the PATH the child will
  // get when the command sets one, else the agent's own.
  std::string program;
  std::vector<std::string> args;
  // Start from an empty environment instead of the agent's own.
  bool clear_environment = false;
  // Applied on top: a value sets the variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> environment;
  // Empty: the agent's own working directory.
  std::filesystem::path working_directory;
  // Set in the child before it runs the program; a limit the system refuses makes the start fail.
  std::vector<ResourceLimit> resource_limits;
  // Run the program under a reaper of its own, so that whatever it starts, also outside its
  // process group, ends with it: when it exits and when it is killed. For programs that run
  // code from outside (an audit's cargo). Costs one more process per command; the exit status
  // is the program's own.
  bool contain_descendants = false;
  // End with the agent: the kernel kills the program (SIGKILL) when the agent ends, however it
  // ends, a SIGKILL included. For servers that live as long as the agent and would otherwise go
  // on holding a model's memory under init. Costs a fork instead of posix_spawn. A contained
  // command ends with the agent already, through its reaper's lifeline.
  bool end_with_agent = false;
};

// How a child ended: the raw wait status, read through its parts.
class ExitStatus {
 public:
  explicit ExitStatus(int wait_status) noexcept : wait_status_(wait_status) {}

  // Exited with code 0.
  bool success() const noexcept;
  // The exit code when the child exited; none when a signal ended it.
  std::optional<int> code() const noexcept;
  // The signal that ended the child; none when it exited.
  std::optional<int> signal() const noexcept;
  // "exit status: 1", or "terminated by signal 9 (SIGKILL)".
  std::string to_string() const;

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;

 private:
  int wait_status_;
};

enum class Stdio {
  Null,   // /dev/null
  Piped,  // a pipe to the agent, in ChildProcess::pipes
};

struct ChildStdio {
  Stdio input = Stdio::Null;
  Stdio output = Stdio::Null;
  Stdio error = Stdio::Null;
};

using Pipe = boost::asio::posix::stream_descriptor;

// The agent's ends of the child's standard streams; empty unless piped. Each may be moved out
// (to a reader task, say); resetting `input` closes the child's standard input.
struct ChildPipes {
  std::optional<Pipe> input;
  std::optional<Pipe> output;
  std::optional<Pipe> error;
};

// Whether `command`'s program would be found as a start looks for it: a name with a slash is
// taken as it stands, any other must name an executable regular file on the child's search
// path. Lets a caller skip a start that is bound to fail, which costs far more than the search.
bool program_on_search_path(const Command& command);
// The lane (offload_in_lane) in which the starts of `command`'s program take turns: the search
// of the path and the exec read the disk. A search of its own belongs there too.
std::string program_lane(const Command& command);
// The file a start of `command` would run, as `program_on_search_path` finds it; none when it
// would not be found.
std::optional<std::string> find_program(const Command& command);

// Move-only. Not thread-safe: one task drives it (the pipes may be moved to other tasks).
// Nothing here blocks the calling thread on the child: a child still running when its
// ChildProcess goes away is killed, and reaped later by the executor's reactor once it has ended.
// Descriptors are never leaked into the child beyond its three standard streams, and the child
// starts with default signal dispositions and an empty signal mask.
class ChildProcess {
 public:
  // Starts `command`. Throws std::system_error with the operating system's error when it cannot
  // be started (program not found or not executable, missing working directory, ...).
  static ChildProcess spawn(const boost::asio::any_io_executor& executor, const Command& command, ChildStdio stdio);
  // spawn() for a task: the start (a search of the path, a fork, an exec that reads the program
  // from disk) runs on the runtime's blocking pool, with the child's pipes and wait on the
  // task's executor; starts of one program take turns (see offload_in_lane), and a cancelled
  // caller leaves a start that hangs. On a private io_context without a pool it starts on the
  // calling thread.
  static boost::asio::awaitable<ChildProcess> start(const Command& command, ChildStdio stdio);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  // Kills the group unless the child's exit has already been seen; the child is then reaped as
  // soon as it has ended, without waiting for that here.
  ~ChildProcess();

  pid_t id() const noexcept;

  // Waits for the child to end and returns how. Once it has returned, the child is reaped and the
  // rest of its group killed; later calls return the same status at once. Cancellable: a cancelled
  // wait throws operation_aborted and leaves the child running. The ChildProcess must outlive the
  // wait.
  boost::asio::awaitable<ExitStatus> wait();

  // How the child ended, once wait() has seen it.
  std::optional<ExitStatus> exit_status() const noexcept;

  // Sends SIGKILL to the child's whole group, or for a contained command has its reaper kill
  // everything the program started. Does nothing once the exit has been seen; wait() then
  // returns promptly.
  void kill() noexcept;

  ChildPipes pipes;

 private:
  struct Impl;
  explicit ChildProcess(std::unique_ptr<Impl> impl, ChildPipes pipes);

  std::unique_ptr<Impl> impl_;
};

}  // namespace zarn::async
