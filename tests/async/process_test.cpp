#include "core/error/error.hpp"
#include "src/async/offload.hpp"
#include "src/async/process.hpp"
#include "src/async/process_io.hpp"
#include "src/async/process_run.hpp"
#include "src/async/runtime.hpp"
#include "src/async/time.hpp"
#include "src/async/watch.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace zarn::async {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

Command shell(std::string script) { return Command{.program = "sh", .args = {"-c", std::move(script)}}; }

ProcessOutput run_on_runtime(Command command, RunOptions options = {}) {
  Runtime runtime;
  return runtime.block_on(run(std::move(command), std::move(options)));
}

// Gone, or a zombie left for its new parent to reap: either way it runs no more.
bool stops_running(pid_t pid) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto name_end = line.rfind(')');
    if (name_end != std::string::npos && line.compare(name_end, 3, ") Z") == 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Output handling that appends each line to `lines`.
StreamLines collect_lines(std::vector<std::string>& lines) {
  return StreamLines{.on_line = [&lines](std::string_view line) { lines.emplace_back(line); }};
}

std::error_code start_error(const Command& command) {
  try {
    run_blocking(command, {});
  } catch (const std::system_error& e) {
    return e.code();
  }
  return {};
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "zarn-process-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(ProcessRunTest, CapturesBothStreamsAndTheExitStatus) {
  ProcessOutput output = run_on_runtime(shell("echo out; echo err >&2; exit 3"));
  EXPECT_EQ(output.stdout_output.bytes, "out\n");
  EXPECT_EQ(output.stderr_output.bytes, "err\n");
  EXPECT_FALSE(output.stdout_output.truncated);
  EXPECT_FALSE(output.timed_out);
  EXPECT_FALSE(output.status.success());
  EXPECT_EQ(output.status.code(), 3);
  EXPECT_EQ(output.status.signal(), std::nullopt);
  EXPECT_EQ(output.status.to_string(), "exit status: 3");

  ProcessOutput killed = run_on_runtime(shell("kill -TERM $$"));
  EXPECT_EQ(killed.status.code(), std::nullopt);
  EXPECT_EQ(killed.status.signal(), SIGTERM);
  EXPECT_EQ(killed.status.to_string(), "terminated by signal 15 (SIGTERM)");
}

TEST(ProcessRunTest, StandardInputComesFromTheBufferOrDevNull) {
  RunOptions echo;
  echo.stdin_data = "hello\nworld";
  EXPECT_EQ(run_on_runtime(Command{.program = "cat"}, echo).stdout_output.bytes, "hello\nworld");
  // Without a buffer, cat sees the end of its input at once instead of waiting for ours.
  EXPECT_EQ(run_on_runtime(Command{.program = "cat"}).stdout_output.bytes, "");

  // More than the pipes hold, in both directions at once: no deadlock, nothing lost.
  RunOptions big;
  big.stdin_data = std::string(4 * 1024 * 1024, 'x');
  big.stdin_data->append("end");
  ProcessOutput copied = run_on_runtime(Command{.program = "cat"}, big);
  EXPECT_EQ(copied.stdout_output.bytes, *big.stdin_data);

  // A child that never reads its input is no error.
  EXPECT_TRUE(run_on_runtime(Command{.program = "true"}, big).status.success());
}

TEST(ProcessRunTest, ArgumentsReachTheProgramVerbatim) {
  Command command{.program = "printf", .args = {"%s|", "$(id)", "a b", "*", "", "; rm -rf /"}};
  EXPECT_EQ(run_on_runtime(command).stdout_output.bytes, "$(id)|a b|*||; rm -rf /|");
}

TEST(ProcessRunTest, EnvironmentIsInheritedOrClearedWithChangesOnTop) {
  ::setenv("ZARN_PROCESS_TEST_INHERITED", "from-agent", 1);
  ::setenv("ZARN_PROCESS_TEST_REMOVED", "secret", 1);
  Command inherited = shell("echo \"$ZARN_PROCESS_TEST_INHERITED ${ZARN_PROCESS_TEST_REMOVED-unset} $ADDED\"");
  inherited.environment = {{"ZARN_PROCESS_TEST_REMOVED", std::nullopt}, {"ADDED", "yes"}};
  EXPECT_EQ(run_on_runtime(inherited).stdout_output.bytes, "from-agent unset yes\n");

  Command cleared{.program = "env", .clear_environment = true, .environment = {{"B", "two words"}, {"A", "1"}}};
  EXPECT_EQ(run_on_runtime(cleared).stdout_output.bytes, "A=1\nB=two words\n");
  ::unsetenv("ZARN_PROCESS_TEST_INHERITED");
  ::unsetenv("ZARN_PROCESS_TEST_REMOVED");
}

TEST(ProcessRunTest, ProgramIsLookedUpOnTheChildsSearchPath) {
  TempDir dir;
  const fs::path tool = dir.path() / "zarn-hello";
  std::ofstream(tool) << "#!/bin/sh\necho hello from $0\n";
  fs::permissions(tool, fs::perms::owner_all);
  std::ofstream(dir.path() / "zarn-not-executable") << "#!/bin/sh\n";

  Command command{.program = "zarn-hello", .environment = {{"PATH", dir.path().string()}}};
  EXPECT_EQ(run_on_runtime(command).stdout_output.bytes, "hello from " + tool.string() + "\n");
  EXPECT_TRUE(program_on_search_path(command));

  // The search alone agrees with a start about what is found.
  command.program = "zarn-not-executable";
  EXPECT_EQ(start_error(command), std::errc::permission_denied);
  EXPECT_FALSE(program_on_search_path(command));
  command.program = "zarn-no-such-tool";
  EXPECT_EQ(start_error(command), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(program_on_search_path(command));
  command.program = std::string("zarn-hello\0x", 12);
  EXPECT_FALSE(program_on_search_path(command));
  EXPECT_EQ(start_error(Command{.program = "/no/such/program"}), std::errc::no_such_file_or_directory);
}

TEST(ProcessRunTest, WorkingDirectoryIsTheChildsOwn) {
  TempDir dir;
  Command command{.program = "pwd", .working_directory = dir.path()};
  EXPECT_EQ(run_on_runtime(command).stdout_output.bytes, dir.path().string() + "\n");
  command.working_directory = dir.path() / "missing";
  EXPECT_EQ(start_error(command), std::errc::no_such_file_or_directory);
}

TEST(ProcessRunTest, RejectsTextThatCannotReachTheChildIntact) {
  EXPECT_EQ(start_error(Command{.program = "echo", .args = {std::string("a\0b", 3)}}), std::errc::invalid_argument);
  EXPECT_EQ(start_error(Command{.program = "true", .environment = {{"A=B", "c"}}}), std::errc::invalid_argument);
  EXPECT_EQ(start_error(Command{.program = "true", .environment = {{"", "c"}}}), std::errc::invalid_argument);
}

TEST(ProcessRunTest, OnlyTheStandardStreamsReachTheChild) {
  const int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 3);
  ProcessOutput output = run_on_runtime(shell("test -e /proc/$$/fd/" + std::to_string(leaky) + " && echo leaked || echo closed"));
  ::close(leaky);
  EXPECT_EQ(output.stdout_output.bytes, "closed\n");
}

TEST(ProcessRunTest, CaptureKeepsTheFirstBytesOfAHundredMegabytes) {
  RunOptions options;
  options.stdout_handling = CaptureOutput{.max_bytes = 1024 * 1024};
  ProcessOutput output = run_on_runtime(shell("head -c 104857600 /dev/zero; echo done >&2"), options);
  EXPECT_TRUE(output.status.success());
  EXPECT_EQ(output.stdout_output.bytes, std::string(1024 * 1024, '\0'));
  EXPECT_TRUE(output.stdout_output.truncated);
  EXPECT_EQ(output.stderr_output.bytes, "done\n");
}

TEST(ProcessRunTest, StreamsLinesAndDiscards) {
  std::vector<std::string> lines;
  RunOptions options;
  options.stdout_handling = collect_lines(lines);
  options.stderr_handling = DiscardOutput{};
  ProcessOutput output = run_on_runtime(shell("printf 'one\\ntwo\\r\\n\\nthree'; echo noise >&2"), options);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "three"}));
  EXPECT_EQ(output.stdout_output.bytes, "");
  EXPECT_EQ(output.stderr_output.bytes, "");
}

TEST(ProcessRunTest, ThrowingLineCallbackEndsTheRunAndKillsTheGroup) {
  // With a time limit or not: the failure ends the run, not the limit.
  for (const bool with_limit : {false, true}) {
    pid_t child = 0;
    RunOptions options;
    options.stdout_handling = StreamLines{.on_line = [&child](std::string_view line) {
      child = std::stoi(std::string(line));
      throw Error("enough output");
    }};
    if (with_limit) options.time_limit = 60s;
    const auto started = std::chrono::steady_clock::now();
    std::string message;
    try {
      run_on_runtime(shell("echo $$; exec sleep 60"), options);
    } catch (const Error& e) {
      message = e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << with_limit;
    EXPECT_EQ(message, "enough output") << with_limit;
    ASSERT_GT(child, 0);
    EXPECT_TRUE(stops_running(child)) << with_limit;
  }
}

TEST(LineSplitterTest, CutsLinesAndBoundsTheirLength) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::size_t max;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"line feeds and carriage returns", {"a\nb\r\n\n"}, 100, {"a", "b", ""}},
      {"a line split over chunks", {"ab", "c\nd", "e"}, 100, {"abc", "de"}},
      {"a lone carriage return stays", {"a\rb\n"}, 100, {"a\rb"}},
      {"long lines in pieces", {"abcdefghij\n"}, 4, {"abcd", "efgh", "ij"}},
      {"a line of exactly the limit", {"abcd", "\nef"}, 4, {"abcd", "ef"}},
      {"nothing", {}, 4, {}},
  };
  for (const auto& c : cases) {
    LineSplitter splitter(c.max);
    std::vector<std::string> lines;
    const LineSplitter::OnLine keep = [&](std::string_view line) { lines.emplace_back(line); };
    for (const auto& chunk : c.chunks) splitter.feed(chunk, keep);
    splitter.finish(keep);
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

TEST(ProcessRunTest, TimeLimitKillsAGroupThatIgnoresSigterm) {
  std::vector<std::string> lines;
  RunOptions options;
  options.stdout_handling = collect_lines(lines);
  options.time_limit = 5s;
  // The grandchild holds the output pipe; only killing the whole group ends the read.
  ProcessOutput output = run_on_runtime(shell("trap '' TERM; sleep 20 & echo $!; wait"), options);
  EXPECT_TRUE(output.timed_out);
  EXPECT_EQ(output.status.signal(), SIGKILL);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(stops_running(std::stoi(lines[0])));

  options.time_limit = 0ms;
  EXPECT_TRUE(run_on_runtime(Command{.program = "sleep", .args = {"20"}}, options).timed_out);
  // Closing its output early does not take a child out of the limit.
  options.time_limit = 100ms;
  EXPECT_TRUE(run_on_runtime(shell("exec >&- 2>&-; sleep 20"), options).timed_out);
}

// A start that does not answer (the program's file on a mount that stopped answering; here an
// earlier start of the program holds its lane) is bounded by the run's time limit and its stop.
TEST(ProcessRunTest, TheTimeLimitAndTheStopBoundAHungStartToo) {
  Runtime runtime;
  const std::string program = "/bin/true";
  std::promise<void> disk_answers;
  auto hung_start = [answers = disk_answers.get_future().share()] { answers.wait(); };
  runtime.block_on([](std::string lane, decltype(hung_start) work) -> asio::awaitable<void> {
    co_await (offload_in_lane(std::move(lane), std::move(work)) || sleep_for(10ms));
  }(program_lane({.program = program}), hung_start));

  RunOptions limited;
  limited.time_limit = 100ms;
  const ProcessOutput timed_out = runtime.block_on(run(Command{.program = program}, limited));
  EXPECT_TRUE(timed_out.timed_out);
  EXPECT_EQ(timed_out.status.signal(), SIGKILL);
  RunOptions stoppable;
  stoppable.stop = []() -> asio::awaitable<bool> { co_return true; };
  EXPECT_TRUE(runtime.block_on(run(Command{.program = program}, stoppable)).stopped);

  disk_answers.set_value();
  RunOptions roomy;
  roomy.time_limit = 30s;
  EXPECT_TRUE(runtime.block_on(run(Command{.program = program}, roomy)).status.success());
}

TEST(ProcessRunTest, TimeLimitEndsTheRunWhenAProcessOutsideTheGroupHoldsThePipe) {
  std::vector<std::string> lines;
  RunOptions options;
  options.stdout_handling = collect_lines(lines);
  // Long enough for a shell on a loaded machine to write both lines before the limit ends it.
  options.time_limit = 5s;
  ProcessOutput output = run_on_runtime(shell("setsid sleep 20 & echo $!; echo more; exec sleep 20"), options);
  EXPECT_TRUE(output.timed_out);
  EXPECT_EQ(output.status.signal(), SIGKILL);
  ASSERT_EQ(lines.size(), 2u);  // what was written before the kill is kept
  EXPECT_EQ(lines[1], "more");
  ::kill(std::stoi(lines[0]), SIGKILL);
}

// A shell line that leaves a daemon behind, out of the child's group (setsid), that holds the
// output pipes; it returns once the daemon is detached and has written its pid to `pid_file`.
std::string leave_daemon(const fs::path& pid_file) {
  return "setsid sh -c 'echo $$ > " + pid_file.string() + "; exec sleep 120' & until [ -s " + pid_file.string() +
         " ]; do sleep 0.01; done; ";
}

pid_t pid_in(const fs::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// Such a daemon may hold the pipes for as long as it lives: the run ends a moment after the
// child's own exit all the same, with the child's status, and keeps what was read.
TEST(ProcessRunTest, TheRunEndsSoonAfterTheChildExitsWhateverHoldsItsPipes) {
  for (const bool with_limit : {false, true}) {
    TempDir dir;
    RunOptions options;
    if (with_limit) options.time_limit = 60s;
    const auto started = std::chrono::steady_clock::now();
    ProcessOutput output = run_on_runtime(shell(leave_daemon(dir.path() / "daemon") + "echo done; exit 3"), options);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(output.timed_out) << with_limit;
    EXPECT_EQ(output.status.code(), 3) << with_limit;
    EXPECT_EQ(output.stdout_output.bytes, "done\n") << with_limit;
    EXPECT_LT(elapsed, 30s) << with_limit;
    ::kill(pid_in(dir.path() / "daemon"), SIGKILL);
  }
}

// A contained command takes every process it started with it, also those outside its group:
// when it exits, and when it is killed.
TEST(ProcessRunTest, AContainedCommandLeavesNoDescendantBehind) {
  TempDir dir;
  // Two daemons, one of them the child of another process that left the group.
  Command exits = shell(leave_daemon(dir.path() / "first") + "setsid sh -c '" + leave_daemon(dir.path() / "second") +
                        "wait' & until [ -s " + (dir.path() / "second").string() + " ]; do sleep 0.01; done; exit 4");
  exits.contain_descendants = true;
  RunOptions options;
  options.time_limit = 60s;
  const ProcessOutput ended = run_on_runtime(exits, options);
  EXPECT_EQ(ended.status.code(), 4);
  EXPECT_FALSE(ended.timed_out);
  EXPECT_TRUE(stops_running(pid_in(dir.path() / "first")));
  EXPECT_TRUE(stops_running(pid_in(dir.path() / "second")));

  Command hangs = shell(leave_daemon(dir.path() / "third") + "exec sleep 120");
  hangs.contain_descendants = true;
  options.time_limit = 5s;
  const ProcessOutput killed = run_on_runtime(hangs, options);
  EXPECT_TRUE(killed.timed_out);
  EXPECT_EQ(killed.status.signal(), SIGKILL);
  EXPECT_TRUE(stops_running(pid_in(dir.path() / "third")));

  // Its own status comes through whole, a signal included, and a failed start is reported.
  Command signalled = shell("kill -TERM $$");
  signalled.contain_descendants = true;
  EXPECT_EQ(run_on_runtime(signalled).status.signal(), SIGTERM);
  Command missing{.program = "/nonexistent/program", .contain_descendants = true};
  EXPECT_EQ(start_error(missing), std::errc::no_such_file_or_directory);
}

// The program may stop its own reaper: the run still ends a short grace after its time limit,
// with the program and the reaper gone.
TEST(ProcessRunTest, AContainedCommandWhoseReaperStopsEndsAfterAGrace) {
  TempDir dir;
  const fs::path reaper_file = dir.path() / "reaper";
  const fs::path program_file = dir.path() / "program";
  Command stops = shell("echo $PPID > " + reaper_file.string() + "; echo $$ > " + program_file.string() +
                        "; kill -STOP $PPID; exec sleep 120");
  stops.contain_descendants = true;
  RunOptions options;
  options.time_limit = 5s;
  // Frees a run that would otherwise wait for the stopped reaper for good.
  std::jthread unstick([&](std::stop_token token) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!token.stop_requested() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    if (!token.stop_requested()) ::kill(pid_in(reaper_file), SIGKILL);
  });
  const auto started = std::chrono::steady_clock::now();
  const ProcessOutput output = run_on_runtime(stops, options);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  unstick.request_stop();
  EXPECT_TRUE(output.timed_out);
  EXPECT_LT(elapsed, 30s);
  EXPECT_TRUE(stops_running(pid_in(program_file)));
  EXPECT_TRUE(stops_running(pid_in(reaper_file)));
}

TEST(ProcessRunTest, CancellingTheRunKillsTheGroup) {
  Runtime runtime;
  const pid_t grandchild = runtime.block_on([]() -> asio::awaitable<pid_t> {
    auto [pid_tx, pid_rx] = Watch<pid_t>::channel(0);
    RunOptions options;
    options.stdout_handling = StreamLines{.on_line = [&pid_tx](std::string_view line) {
      pid_tx.send(std::stoi(std::string(line)));
    }};
    auto child = run(shell("sleep 20 & echo $!; wait"), std::move(options));
    auto raced = co_await (std::move(child) || pid_rx.changed());
    EXPECT_EQ(raced.index(), 1u);
    co_return pid_rx.current();
  }());
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(stops_running(grandchild));
}

TEST(ProcessRunTest, StopConditionKillsTheGroupAndKeepsTheOutput) {
  std::vector<std::string> lines;
  auto seen = std::make_shared<std::atomic<int>>(0);
  RunOptions options;
  options.stdout_handling = StreamLines{.on_line = [&lines, seen](std::string_view line) {
    lines.emplace_back(line);
    seen->fetch_add(1);
  }};
  options.time_limit = 20s;
  // Stops once both lines are in, however slowly the shell starts on a loaded machine.
  options.stop = [seen]() -> asio::awaitable<bool> {
    while (seen->load() < 2) co_await sleep_for(10ms);
    co_return true;
  };
  ProcessOutput output = run_on_runtime(shell("echo before; sleep 20 & echo $!; wait"), options);
  EXPECT_TRUE(output.stopped);
  EXPECT_FALSE(output.timed_out);
  EXPECT_EQ(output.status.signal(), SIGKILL);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "before");
  EXPECT_TRUE(stops_running(std::stoi(lines[1])));

  // A condition that will never stop the run leaves it to the child and the time limit.
  options.stop = []() -> asio::awaitable<bool> { co_return false; };
  options.stdout_handling = CaptureOutput{};
  EXPECT_EQ(run_on_runtime(shell("echo done"), options).stdout_output.bytes, "done\n");
  options.time_limit = 100ms;
  ProcessOutput timed_out = run_on_runtime(Command{.program = "sleep", .args = {"20"}}, options);
  EXPECT_TRUE(timed_out.timed_out);
  EXPECT_FALSE(timed_out.stopped);
}

TEST(ProcessRunTest, ResourceLimitsReachTheChildStartedWithThem) {
  TempDir dir;
  const int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 3);
  Command command = shell("ulimit -St; ulimit -Ht; pwd; test -e /proc/$$/fd/" + std::to_string(leaky) +
                          " && echo leaked || echo closed; cat; echo err >&2; kill -TERM $$");
  command.working_directory = dir.path();
  command.resource_limits = {{RLIMIT_CPU, 7}};
  RunOptions options;
  options.stdin_data = "input\n";
  ProcessOutput output{ExitStatus(0)};
  std::thread caller([&] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    output = run_blocking(command, options);
  });
  caller.join();
  ::close(leaky);
  EXPECT_EQ(output.stdout_output.bytes, "7\n7\n" + dir.path().string() + "\nclosed\ninput\n");
  EXPECT_EQ(output.stderr_output.bytes, "err\n");
  // The child starts with default signal dispositions and an empty mask, whatever the caller's.
  EXPECT_EQ(output.status.signal(), SIGTERM);

  // A limit the system refuses, or a step before the exec that fails, fails the start.
  command.resource_limits = {{RLIMIT_NOFILE, std::uint64_t{1} << 40}};
  EXPECT_EQ(start_error(command), std::errc::operation_not_permitted);
  command.resource_limits = {{RLIMIT_CPU, 7}};
  command.working_directory = dir.path() / "missing";
  EXPECT_EQ(start_error(command), std::errc::no_such_file_or_directory);
}

TEST(ProcessRunTest, WhatAnExitedChildLeavesBehindIsKilled) {
  ProcessOutput output = run_on_runtime(shell("sleep 20 & echo $!"));
  EXPECT_TRUE(output.status.success());
  EXPECT_TRUE(stops_running(std::stoi(output.stdout_output.bytes)));
}

TEST(ProcessRunTest, BlockingRunGivesChildrenDefaultSignalsWhateverTheCallersMask) {
  ProcessOutput output = [] {
    ProcessOutput result{ExitStatus(0)};
    std::thread caller([&] {
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, nullptr);
      result = run_blocking(shell("kill -TERM $$; echo survived"), {});
    });
    caller.join();
    return result;
  }();
  EXPECT_EQ(output.status.signal(), SIGTERM);
  EXPECT_EQ(output.stdout_output.bytes, "");
}

TEST(ChildProcessTest, WaitIsCancellableAndKillEndsTheChild) {
  Runtime runtime;
  runtime.block_on([]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    ChildProcess child = ChildProcess::spawn(executor, Command{.program = "sleep", .args = {"20"}}, ChildStdio{});
    auto raced = co_await (child.wait() || sleep_for(20ms));
    EXPECT_EQ(raced.index(), 1u);
    EXPECT_EQ(::kill(child.id(), 0), 0);  // still running
    EXPECT_FALSE(child.exit_status());
    child.kill();
    const ExitStatus status = co_await child.wait();
    EXPECT_EQ(status.signal(), SIGKILL);
    EXPECT_EQ(child.exit_status(), status);
    const ExitStatus again = co_await child.wait();
    EXPECT_EQ(again, status);
  }());
}

// A child shared by many tasks (a resident helper) is started on the io_context itself, or on the
// strand of whichever task started it; each task that waits for it must still resume on its own
// strand, also when the child has exited before the wait begins.
TEST(ChildProcessTest, AWaitResumesOnTheWaitersStrandWhateverExecutorTheChildWasStartedOn) {
  Runtime runtime;
  ChildProcess child = ChildProcess::spawn(runtime.executor(), Command{.program = "true"}, ChildStdio{});
  siginfo_t exited{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child.id()), &exited, WEXITED | WNOWAIT), 0) << "exited, not reaped";
  const bool on_own_strand = runtime.block_on([](ChildProcess& child) -> asio::awaitable<bool> {
    const ExitStatus status = co_await child.wait();
    EXPECT_TRUE(status.success());
    const auto executor = co_await asio::this_coro::executor;
    const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>();
    co_return strand != nullptr && strand->running_in_this_thread();
  }(child));
  EXPECT_TRUE(on_own_strand);
}

TEST(ChildProcessTest, DestructionKillsTheWholeGroup) {
  Runtime runtime;
  const auto [child_pid, grandchild_pid] = runtime.block_on([]() -> asio::awaitable<std::pair<pid_t, pid_t>> {
    ChildStdio stdio;
    stdio.output = Stdio::Piped;
    const auto executor = co_await asio::this_coro::executor;
    ChildProcess child = ChildProcess::spawn(executor, shell("sleep 20 & echo $!; wait"), stdio);
    LineReader reader(std::move(*child.pipes.output));
    std::optional<std::string> line = co_await reader.next_line();
    EXPECT_TRUE(line);
    co_return std::pair<pid_t, pid_t>(child.id(), line ? std::stoi(*line) : 0);
  }());
  EXPECT_TRUE(stops_running(child_pid));
  ASSERT_GT(grandchild_pid, 0);
  EXPECT_TRUE(stops_running(grandchild_pid));
}

// The kernel ties a child's parent-death signal to the thread that started it, and children are
// started on pool threads (a test's own threads too) that may end long before the agent: a
// child that ends with the agent outlives them. That it ends with the agent is shown by the
// whole agent (a SIGKILLed agent leaves no resident server).
TEST(ChildProcessTest, AChildThatEndsWithTheAgentOutlivesTheThreadThatStartedIt) {
  Runtime runtime;
  const Command command{.program = "sh", .args = {"-c", "echo started; exec sleep 30"}, .end_with_agent = true};
  std::optional<ChildProcess> child;
  std::thread starter(
      [&] { child.emplace(ChildProcess::spawn(runtime.executor(), command, {.output = Stdio::Piped})); });
  starter.join();
  ASSERT_TRUE(child);
  runtime.block_on([](ChildProcess& child) -> asio::awaitable<void> {
    LineReader reader(std::move(*child.pipes.output));
    const std::optional<std::string> line = co_await reader.next_line();
    EXPECT_EQ(line, "started");
    auto raced = co_await (child.wait() || sleep_for(500ms));
    EXPECT_EQ(raced.index(), 1u) << "ended with the thread that started it";
    child.kill();
    const ExitStatus status = co_await child.wait();
    EXPECT_EQ(status.signal(), SIGKILL);
  }(*child));
  EXPECT_EQ(start_error(Command{.program = "/nonexistent/program", .end_with_agent = true}),
            std::errc::no_such_file_or_directory);
}

// The kernel frees a process slowly (about 0.1 s a GiB). Releasing a child that holds 4 GiB must
// leave that wait to no I/O thread: a 20 ms timer on the runtime's one thread keeps its pace
// meanwhile, and the child is reaped all the same once it has ended.
TEST(ChildProcessTest, DroppingAChildThatHoldsGigabytesStallsNoTimerAndItIsReaped) {
  Runtime runtime(RuntimeOptions{.io_threads = 1});
  const auto [pid, worst_lag] = runtime.block_on([]() -> asio::awaitable<std::pair<pid_t, std::chrono::nanoseconds>> {
    const auto executor = co_await asio::this_coro::executor;
    ChildStdio stdio;
    stdio.output = Stdio::Piped;
    const Command hold = {.program = "/usr/bin/python3",
                          .args = {"-c", "import mmap, time\n"
                                   "held = mmap.mmap(-1, 4 << 30, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | "
                                   "mmap.MAP_POPULATE)\n"
                                   "print('held', flush=True)\n"
                                   "time.sleep(60)"}};
    std::optional<ChildProcess> child = ChildProcess::spawn(executor, hold, stdio);
    const pid_t pid = child->id();
    LineReader reader(std::move(*child->pipes.output));
    const std::optional<std::string> line = co_await reader.next_line();
    EXPECT_EQ(line, "held");

    auto ticker = []() -> asio::awaitable<std::chrono::nanoseconds> {
      std::chrono::nanoseconds worst{0};
      for (int tick = 0; tick < 40; ++tick) {
        const auto before = std::chrono::steady_clock::now();
        co_await sleep_for(20ms);
        worst = std::max(worst, std::chrono::steady_clock::now() - before - 20ms);
      }
      co_return worst;
    };
    auto release = [&child]() -> asio::awaitable<void> {
      co_await sleep_for(100ms);
      child.reset();
    };
    const std::chrono::nanoseconds lag = co_await (ticker() && release());
    co_return std::pair{pid, lag};
  }());
  EXPECT_LT(worst_lag, 100ms);
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (fs::exists("/proc/" + std::to_string(pid)) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "neither reaped nor gone";
}

}  // namespace
}  // namespace zarn::async
