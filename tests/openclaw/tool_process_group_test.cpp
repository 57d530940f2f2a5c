#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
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
  for (int i = 0; i < 500 && !(fs::exists(dir / "child") && fs::exists(dir / "shell") && fs::exists(group_file)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string child = test_support::read_file(dir / "child");
  const std::string shell = test_support::read_file(dir / "shell");
  ASSERT_TRUE(process_alive(child));
  run_program(openclaw_group_kill_command(group_file.string()), dir.path());
  command.join();  // the grouped command ends once its group is gone
  EXPECT_FALSE(process_alive(shell));
  // The grandchild may linger as a zombie of init for a moment; it must not keep running.
  bool ended = false;
  for (int i = 0; i < 200 && !ended; ++i) {
    ended = !process_alive(child) ||
            test_support::read_file("/proc/" + std::to_string(std::stoi(child)) + "/stat").find(") Z ") != std::string::npos;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended);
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
