/*
 * Runs outside programs and blocks until they end, by two routes. command_works,
 * run_with_inherited_stdio and run_captured go through spawn and then wait_for, differ in where
 * the child's streams lead, and set no time limit. command_succeeds_within and run_setup_command
 * hand the command to async::run_blocking, which takes the limit and reports a timeout. The probes
 * turn a failed start into false, while the other calls let it out as an exception.
 */
#include "src/config/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cerrno>
#include <csignal>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "core/error/error.hpp"
#include "core/json/utf8.hpp"
#include "core/text/text.hpp"
#include "src/async/process_run.hpp"
#include "src/config/logging.hpp"

extern char** environ;

namespace zarn::config {
namespace {

// posix_spawn file actions, released on every path out.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Starts `argv` with the given file actions; returns the pid or throws std::system_error.
pid_t spawn(const std::vector<std::string>& argv, FileActions& actions) {
  // posix_spawnp wants a null-terminated array of mutable pointers. They borrow the strings of
  // `argv`, which must hold at least the program name, since pointers[0] is what gets looked up.
  std::vector<char*> pointers;
  for (const auto& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, pointers[0], actions.get(), nullptr, pointers.data(), environ);
  // posix_spawnp returns the error number instead of setting errno, so the exception is built from
  // `rc`.
  if (rc != 0) throw std::system_error(rc, std::generic_category());
  return pid;
}

// How the child ended. A child that cannot be waited for (never the case for one we started)
// counts as killed.
async::ExitStatus wait_for(pid_t pid) {
  int status = 0;
  // A signal handler can interrupt the wait while the child still runs, so EINTR waits again. The
  // bare SIGKILL below is a raw wait status that reads as "ended by signal 9", which is not a
  // success.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return async::ExitStatus(SIGKILL);
  }
  return async::ExitStatus(status);
}

// Reads both pipes to their end without letting either fill up and block the child.
std::array<std::string, 2> drain(std::array<int, 2> fds) {
  std::array<std::string, 2> out;
  std::array<pollfd, 2> polls{{{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}}};
  int open = 2;
  while (open > 0) {
    // Waits without limit until one of the pipes has data or is closed at the other end. poll
    // skips entries whose fd is negative, which is how a finished pipe leaves the set.
    if (::poll(polls.data(), polls.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < polls.size(); ++i) {
      if (polls[i].fd < 0 || polls[i].revents == 0) continue;
      char buffer[4096];
      // Takes at most 4096 bytes a round. What is left stays readable, so the next poll returns at
      // once and longer output arrives in pieces, in order.
      const ssize_t n = ::read(polls[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        out[i].append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(polls[i].fd);
        polls[i].fd = -1;
        --open;
      }
    }
  }
  // Finds an open descriptor only after poll itself failed; the bytes read so far are still
  // returned.
  for (const auto& p : polls) {
    if (p.fd >= 0) ::close(p.fd);
  }
  return out;
}

struct CapturedChild {
  pid_t pid;
  int out;  // read ends of the child's standard output and error
  int err;
};

// Starts `argv` with standard input from /dev/null and both outputs on pipes.
CapturedChild start_captured(const std::vector<std::string>& argv) {
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the four pipe ends out of the child. The dup2 copies below do not inherit
  // the flag, so the child keeps just its standard output and error.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    // Saved first, because the close calls may overwrite errno.
    const int error = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    throw std::system_error(error, std::generic_category());
  }
  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), err_pipe[1], STDERR_FILENO);
  pid_t pid = 0;
  try {
    pid = spawn(argv, actions);
  } catch (...) {
    for (const int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    throw;
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent's write ends had to go before reading: drain sees the end of a pipe only once no
  // process holds its write end. The caller now owns both read ends, which drain closes, and must
  // wait for the pid.
  return {pid, out_pipe[0], err_pipe[0]};
}

// Output need not be UTF-8, so it is decoded lossily before it enters a message. " ok\n" with
// label "stdout" and separator ". " gives "stdout: ok. "; blank output gives nothing, not even the
// label.
std::string output_part(std::string_view label, const std::string& bytes, std::string_view separator) {
  const std::string text = json::utf8::to_valid_lossy(bytes);
  const std::string_view trimmed = text::trim(text);
  return trimmed.empty() ? std::string() : fmt::format("{}: {}{}", label, trimmed, separator);
}

}  // namespace

// A single-quoted shell string cannot hold its own quote, so each one closes the string, adds a
// double-quoted ' and opens it again: it's becomes 'it'"'"'s'. Empty text gives '', which the
// shell still reads as one argument.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

bool command_works(const std::string& program) {
  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // File actions run in the order added, so standard error copies the /dev/null opened just above.
  // Placed earlier, it would copy the agent's own standard output.
  posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, STDERR_FILENO);
  try {
    return wait_for(spawn({program, "--help"}, actions)).success();
  } catch (const std::system_error&) {
    return false;
  }
}

bool command_works_within(const std::string& program, std::chrono::milliseconds time_limit) {
  return command_succeeds_within(program, {"--help"}, time_limit);
}

bool command_succeeds_within(const std::string& program, const std::vector<std::string>& args,
                             std::chrono::milliseconds time_limit) {
  // Built whole: g++ 12 warns falsely about reassigning a default-built output handling here.
  async::RunOptions options{.stdout_handling = async::DiscardOutput{},
                            .stderr_handling = async::DiscardOutput{},
                            .time_limit = time_limit};
  try {
    const async::ProcessOutput output = async::run_blocking({.program = program, .args = args}, std::move(options));
    return !output.timed_out && output.status.success();
  } catch (const std::exception&) {
    return false;
  }
}

void run_setup_command(const std::string& program, const std::vector<std::string>& args,
                       const SetupCommandOptions& options) {
  // Used for the log line and the messages only; the program receives `args` as separate
  // arguments, so one with a space in it stays whole.
  const std::string joined = fmt::format("{}", fmt::join(args, " "));
  spdlog::info(log_line("running setup command", {{"program", program}, {"args", joined}}));

  async::Command command{.program = program, .args = args};
  for (const auto& [name, value] : options.environment) command.environment.emplace(name, value);
  async::RunOptions run_options{.time_limit = options.time_limit};
  const async::ProcessOutput run = with_context(fmt::format("failed to run `{} {}`", program, joined), [&] {
    return async::run_blocking(std::move(command), std::move(run_options));
  });
  if (run.timed_out) {
    // Rounds down to whole seconds: the default 20 minutes reads 1200s, and 1500 ms would read 1s.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options.time_limit).count();
    throw Error(fmt::format("`{} {}` timed out after {}s", program, joined, seconds));
  }
  if (run.status.success()) return;
  // Exit code 2 with blank standard output and "disk full" on standard error ends the message with
  // "failed (status Some(2)): stderr: disk full".
  const auto code = run.status.code();
  const std::string status = code ? fmt::format("Some({})", *code) : "None";
  throw Error(fmt::format("`{} {}` failed (status {}): {}{}", program, joined, status,
                          output_part("stdout", run.stdout_output.bytes, ". "),
                          output_part("stderr", run.stderr_output.bytes, "")));
}

async::ExitStatus run_with_inherited_stdio(const std::vector<std::string>& argv) {
  // What the agent printed so far comes before the program's own output.
  std::fflush(stdout);
  std::fflush(stderr);
  // With no actions added, the child simply inherits the agent's three standard streams.
  FileActions actions;
  return wait_for(spawn(argv, actions));
}

CapturedRun run_captured(const std::vector<std::string>& argv) {
  const CapturedChild child = start_captured(argv);
  // Draining must come before waiting: a child blocked on a full pipe never exits, so the wait
  // would never return.
  auto [out, err] = drain({child.out, child.err});
  return {wait_for(child.pid), std::move(out), std::move(err)};
}

}  // namespace zarn::config
