/*
 * Exercises the process helpers against real children instead of mocks. Quoted text is passed back
 * through /bin/sh, the command probes run small scripts from a temporary directory, and setup
 * commands run short shell lines. Setup failures are compared as whole messages, with "no error"
 * standing for success, so one string comparison covers both outcomes.
 */
#include <gtest/gtest.h>

#include "core/error/error.hpp"
#include "src/config/process.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::config {
namespace {

// Runs with the default options; tests that need a time limit or extra variables call
// run_setup_command directly.
std::string setup_error(const std::string& program, const std::vector<std::string>& args) {
  return test_support::error_text([&] { run_setup_command(program, args); });
}

TEST(ShellQuote, ShellReadsBackExactlyTheQuotedText) {
  EXPECT_EQ(shell_quote(""), "''");
  // A single quote cannot appear inside single quotes, so the text is split: 'it' closes, "'"
  // supplies the quote, and 's' reopens.
  EXPECT_EQ(shell_quote("it's"), "'it'\"'\"'s'");
  EXPECT_EQ(shell_quote("a b $HOME `id` \\n"), "'a b $HOME `id` \\n'");
  for (const std::string text : {"it's", "'", "''x''", "a b $(id) `id` \"q\" \\ \n; & | * ~", ""}) {
    // The %s format makes printf treat backslashes and percent signs in the text as data and adds
    // no newline, so the output can be compared exactly.
    const auto result = test_support::run_program({"/bin/sh", "-c", "printf '%s' " + shell_quote(text)});
    EXPECT_EQ(result.out, text);
  }
}

TEST(CommandWorks, TrueOnlyForAZeroExitWithinTheLimit) {
  test_support::TempDir dir;
  const auto script = [&](const char* name, const char* body) {
    const auto path = dir / name;
    test_support::write_file(path, std::string("#!/bin/sh\n") + body + "\n");
    // The file is started by its path, which needs the execute permission.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  };
  const std::string failing = script("fails", "exit 1");
  const std::string reads_stdin = script("reads-stdin", "cat >/dev/null");  // would hang on an inherited terminal
  // With exec, sleep takes over the shell's process, so ending that process at the limit leaves no
  // separate sleep behind.
  const std::string hangs = script("hangs", "exec sleep 30");

  const struct {
    std::string program;
    bool works;
  } cases[] = {{"true", true}, {"zarn-no-such-program", false}, {failing, false}, {reads_stdin, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(command_works(c.program), c.works) << c.program;
    EXPECT_EQ(command_works_within(c.program, std::chrono::seconds(5)), c.works) << c.program;
  }
  EXPECT_FALSE(command_works_within(hangs, std::chrono::milliseconds(100)));
}

TEST(RunSetupCommand, ReportsStatusAndTrimmedOutput) {
  EXPECT_EQ(setup_error("true", {}), "no error");
  // The command is shown with its arguments joined by spaces and unquoted. A stream that printed
  // nothing is left out of the message.
  EXPECT_EQ(setup_error("sh", {"-c", "echo ' problem ' >&2; exit 2"}),
            "`sh -c echo ' problem ' >&2; exit 2` failed (status Some(2)): stderr: problem");
  EXPECT_EQ(setup_error("sh", {"-c", "echo out; echo err >&2; exit 3"}),
            "`sh -c echo out; echo err >&2; exit 3` failed (status Some(3)): stdout: out. stderr: err");
  // $$ is the shell's own process id, so it dies by a signal and has no exit code: the status is
  // None, and nothing follows the colon.
  EXPECT_EQ(setup_error("sh", {"-c", "kill -9 $$"}), "`sh -c kill -9 $$` failed (status None): ");
  EXPECT_EQ(setup_error("zarn-no-such-program", {"a", "b"}),
            "failed to run `zarn-no-such-program a b`: No such file or directory");
}

TEST(RunSetupCommand, NeverWaitsOnInputAndEndsAtItsTimeLimit) {
  // Standard input is /dev/null: a command that reads it sees its end at once.
  EXPECT_EQ(setup_error("sh", {"-c", "read answer || exit 0; exit 1"}), "no error");
  const SetupCommandOptions quick{.time_limit = std::chrono::seconds(5),
                                  .environment = {{"ZARN_SETUP_PROBE", "given"}}};
  EXPECT_EQ(test_support::error_text([&] { run_setup_command("sh", {"-c", "exec sleep 30"}, quick); }),
            "`sh -c exec sleep 30` timed out after 5s");
  EXPECT_EQ(test_support::error_text([&] {
              run_setup_command("sh", {"-c", "test \"$ZARN_SETUP_PROBE\" = given"}, quick);
            }),
            "no error");
}

TEST(RunSetupCommand, DrainsLargeOutputOnBothStreams) {
  // More than a pipe buffer on each stream: reading one to its end first would deadlock.
  const std::string error = setup_error("sh", {"-c", "head -c 200000 /dev/zero | tr '\\0' a; "
                                                     "head -c 200000 /dev/zero | tr '\\0' b >&2; exit 1"});
  EXPECT_NE(error.find("stdout: aaaa"), std::string::npos);
  // After the first "stdout: " (8) come 200000 bytes, the separator ". " (2), "stderr: " (8) and
  // 200000 more, which proves that neither stream was cut short.
  EXPECT_EQ(error.size(), error.find("stdout: ") + 8 + 200000 + 2 + 8 + 200000);
}

}  // namespace
}  // namespace zarn::config
