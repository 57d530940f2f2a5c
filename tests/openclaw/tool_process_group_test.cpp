#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/async/process_run.hpp"
#include "src/openclaw/tool_process_group.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::openclaw {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// `program` (a program and its arguments) as the container runs it, in `directory`.
async::ProcessOutput run_program(std::vector<std::string> program, const fs::path& directory,
                                 std::optional<std::string> input = std::nullopt) {
  std::vector<std::string> args(program.begin() + 1, program.end());
  return async::run_blocking({.program = program.front(), .args = std::move(args), .working_directory = directory},
                             {.stdin_data = std::move(input)});
}

bool process_alive(const std::string& pid_text) { return ::kill(std::stoi(pid_text), 0) == 0; }

// Whether the process ends within a few seconds; a zombie that waits for its reaper has ended.
bool process_ends(const std::string& pid_text) {
  for (int i = 0; i < 200; ++i) {
    if (!process_alive(pid_text) ||
        test_support::read_file("/proc/" + std::to_string(std::stoi(pid_text)) + "/stat").find(") Z ") !=
            std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Waits until each of `files` exists.
void await_files(std::initializer_list<fs::path> files) {
  for (int i = 0; i < 500; ++i) {
    if (std::all_of(files.begin(), files.end(), [](const fs::path& file) { return fs::exists(file); })) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(OpenClawToolProcessGroup, CommandKeepsItsOutputAndStatusAndTidiesUp) {
  TempDir dir;
  const fs::path group_file = dir / "group";
  const async::ProcessOutput output = run_program(
      openclaw_grouped_command("printf 'it'\"'\"'s here '; cat; echo oops >&2; exit 3", group_file.string()), dir.path(),
      "and its input");
  EXPECT_EQ(output.status.code(), 3);
  EXPECT_EQ(output.stdout_output.bytes, "it's here and its input");
  EXPECT_EQ(output.stderr_output.bytes, "oops\n");
  EXPECT_FALSE(fs::exists(group_file));
}

// The command keeps a plain shell's signal dispositions: it can trap SIGINT and SIGQUIT.
TEST(OpenClawToolProcessGroup, CommandCanTrapInterrupts) {
  TempDir dir;
  const async::ProcessOutput output = run_program(
      openclaw_grouped_command("trap 'echo int' INT; trap 'echo quit' QUIT; kill -INT $$; kill -QUIT $$; echo after",
                               (dir / "group").string()),
      dir.path());
  EXPECT_EQ(output.status.code(), 0);
  EXPECT_EQ(output.stdout_output.bytes, "int\nquit\nafter\n");
}

TEST(OpenClawToolProcessGroup, KillEndsTheWholeGroupOfARunningCommand) {
  TempDir dir;
  const fs::path group_file = dir / "group";
  // The command leaves a grandchild behind, as a build or a server would.
  std::thread command([&] {
    run_program(openclaw_grouped_command("sleep 30 & echo $! > child; echo $$ > shell; wait", group_file.string()),
                dir.path());
  });
  await_files({dir / "child", dir / "shell", group_file});
  const std::string child = test_support::read_file(dir / "child");
  const std::string shell = test_support::read_file(dir / "shell");
  ASSERT_TRUE(process_alive(child));
  run_program(openclaw_group_kill_command(group_file.string()), dir.path());
  command.join();  // the grouped command ends once its group is gone
  EXPECT_FALSE(process_alive(shell));
  // The grandchild may linger as a zombie of init for a moment; it must not keep running.
  EXPECT_TRUE(process_ends(child));
}

// A process that left the command's group, as a daemon in a session of its own that ignores
// SIGTERM, ends with the command too.
TEST(OpenClawToolProcessGroup, KillEndsProcessesThatLeftTheGroup) {
  TempDir dir;
  const fs::path group_file = dir / "group";
  std::thread command([&] {
    run_program(openclaw_grouped_command("setsid sh -c 'trap \"\" TERM; echo $$ > daemon.tmp; mv daemon.tmp daemon; "
                                         "exec sleep 30' >/dev/null 2>&1 & wait",
                                         group_file.string()),
                dir.path());
  });
  await_files({dir / "daemon", group_file});
  const std::string daemon = test_support::read_file(dir / "daemon");
  ASSERT_TRUE(process_alive(daemon));
  run_program(openclaw_group_kill_command(group_file.string()), dir.path());
  command.join();
  EXPECT_TRUE(process_ends(daemon));
  if (process_alive(daemon)) ::kill(std::stoi(daemon), SIGKILL);
}

TEST(OpenClawToolProcessGroup, StopBeforeTheStartKeepsTheCommandFromRunning) {
  TempDir dir;
  const fs::path group_file = dir / "group";
  run_program(openclaw_group_kill_command(group_file.string()), dir.path());
  const async::ProcessOutput output = run_program(openclaw_grouped_command("touch ran", group_file.string()), dir.path());
  EXPECT_EQ(output.status.code(), 137);
  EXPECT_FALSE(fs::exists(dir / "ran"));
}

}  // namespace
}  // namespace zarn::openclaw
