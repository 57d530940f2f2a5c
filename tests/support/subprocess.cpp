/*
 * Spawns a child with its standard streams on pipes, feeds its input and collects both outputs in
 * one poll loop, and reaps it once the pipes are closed. The loop has no time limit, so a
 * descendant that holds an output pipe open keeps run_program waiting. The other functions prepare
 * argument and environment arrays and watch a process through /proc.
 */
#include "tests/support/subprocess.hpp"

#include <chrono>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace zarn::test_support {
namespace {

// Takes the error number as an argument because the posix_spawn family returns it instead of
// setting errno.
void check(int rc, const char* what) {
  if (rc != 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(rc));
}

}  // namespace

std::vector<char*> c_strings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

std::vector<std::string> environment_with(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& change : changes) {
    const auto eq = change.find('=');
    const std::string name = change.substr(0, eq);
    // The "=" is part of the comparison, so a change to PATH leaves an entry such as PATH_X=1
    // alone. Old entries go before the new one is added, so the last change to a name wins.
    std::erase_if(env, [&](const std::string& entry) { return entry.compare(0, name.size() + 1, name + "=") == 0; });
    if (eq != std::string::npos) env.push_back(change);
  }
  return env;
}

RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates lose close-on-exec while the originals keep it, so the child holds its pipe
  // ends only as 0, 1 and 2.
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!options.working_directory.empty()) {
    check(posix_spawn_file_actions_addchdir_np(&actions, options.working_directory.c_str()), "chdir");
  }
  auto args = c_strings(argv);
  // Has to outlive the spawn, since env only points into these strings.
  std::vector<std::string> env_storage = options.environment ? *options.environment : environment_with({});
  auto env = c_strings(env_storage);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  // While the parent held a write end, the reads below would never reach end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    check(rc, "posix_spawnp");
  }

  RunResult result;
  std::size_t written = 0;
  int in_fd = in_pipe[1];
  if (options.stdin_text.empty()) {
    // Closing at once gives the child an immediate end of input.
    close(in_fd);
    in_fd = -1;
  } else {
    // A blocking write of a large input could deadlock with a child that is itself blocked on a
    // full output pipe.
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  int fds[2] = {out_pipe[0], err_pipe[0]};
  std::string* sinks[2] = {&result.out, &result.err};
  while (fds[0] >= 0 || fds[1] >= 0 || in_fd >= 0) {
    // poll skips negative descriptors and reports no events for them, so finished streams can keep
    // their slots.
    pollfd polls[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    if (poll(polls, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read: a hangup can arrive without POLLIN, and the read is what finds
      // the end and closes the descriptor.
      if (fds[i] < 0 || polls[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = read(fds[i], buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i]);
        fds[i] = -1;
      }
    }
    if (in_fd >= 0 && polls[2].revents != 0) {
      const ssize_t n = write(in_fd, options.stdin_text.data() + written, options.stdin_text.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) written = options.stdin_text.size();
      if (written == options.stdin_text.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by signal 9 gives 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

bool stops_running(const std::string& pid_file) {
  std::ifstream in(pid_file);
  std::string pid;
  if (!std::getline(in, pid) || pid.empty()) return false;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    // The state letter follows the parenthesised command name, so ") Z" marks a zombie; an
    // unreadable stat file means the process is gone.
    if (!std::getline(stat, line) || line.find(") Z") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace zarn::test_support
