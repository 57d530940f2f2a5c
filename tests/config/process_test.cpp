#include <gtest/gtest.h>

#include "core/error/error.hpp"
#include "src/config/process.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::config {
namespace {

std::string setup_error(const std::string& program, const std::vector<std::string>& args) {
  return test_support::error_text([&] { run_setup_command(program, args); });
}

TEST(ShellQuote, ShellReadsBackExactlyTheQuotedText) {
  EXPECT_EQ(shell_quote(""), "''");
  EXPECT_EQ(shell_quote("it's"), "'it'\"'\"'s'");
  EXPECT_EQ(shell_quote("a b $HOME `id` \\n"), "'a b $HOME `id` \\n'");
  for (const std::string text : {"it's", "'", "''x''", "a b $(id) `id` \"q\" \\ \n; & | * ~", ""}) {
    const auto result = test_support::run_program({"/bin/sh", "-c", "printf '%s' " + shell_quote(text)});
    EXPECT_EQ(result.out, text);
  }
}

TEST(CommandWorks, TrueOnlyForAZeroExit) {
  test_support::TempDir dir;
  const auto failing = dir / "fails";
  test_support::write_file(failing, "#!/bin/sh\nexit 1\n");
  std::filesystem::permissions(failing, std::filesystem::perms::owner_all);
  const auto reads_stdin = dir / "reads-stdin";
  test_support::write_file(reads_stdin, "#!/bin/sh\ncat >/dev/null\n");  // would hang on an inherited terminal
  std::filesystem::permissions(reads_stdin, std::filesystem::perms::owner_all);

  EXPECT_TRUE(command_works("true"));  // found on PATH
  EXPECT_FALSE(command_works("zarn-no-such-program"));
  EXPECT_FALSE(command_works(failing.string()));
  EXPECT_TRUE(command_works(reads_stdin.string()));
}

TEST(RunSetupCommand, ReportsStatusAndTrimmedOutput) {
  EXPECT_EQ(setup_error("true", {}), "no error");
  EXPECT_EQ(setup_error("sh", {"-c", "echo ' problem ' >&2; exit 2"}),
            "`sh -c echo ' problem ' >&2; exit 2` failed (status Some(2)): stderr: problem");
  EXPECT_EQ(setup_error("sh", {"-c", "echo out; echo err >&2; exit 3"}),
            "`sh -c echo out; echo err >&2; exit 3` failed (status Some(3)): stdout: out. stderr: err");
  EXPECT_EQ(setup_error("sh", {"-c", "kill -9 $$"}), "`sh -c kill -9 $$` failed (status None): ");
  EXPECT_EQ(setup_error("zarn-no-such-program", {"a", "b"}),
            "failed to run `zarn-no-such-program a b`: No such file or directory");
}

TEST(RunSetupCommand, DrainsLargeOutputOnBothStreams) {
  // More than a pipe buffer on each stream: reading one to its end first would deadlock.
  const std::string error = setup_error("sh", {"-c", "head -c 200000 /dev/zero | tr '\\0' a; "
                                                     "head -c 200000 /dev/zero | tr '\\0' b >&2; exit 1"});
  EXPECT_NE(error.find("stdout: aaaa"), std::string::npos);
  EXPECT_EQ(error.size(), error.find("stdout: ") + 8 + 200000 + 2 + 8 + 200000);
}

}  // namespace
}  // namespace zarn::config
