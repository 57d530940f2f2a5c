/*
 * Checks how command-line arguments and agent.env files combine into one configuration. The flag
 * helper is tested alone on an argument list and a cursor; the other tests parse whole command
 * lines against files in a temporary home directory. That home keeps the machine's own settings
 * out of the results.
 */
#include <gtest/gtest.h>

#include "core/error/error.hpp"
#include "src/config/agent_config.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::config {
namespace {

using test_support::ScopedEnv;
using test_support::TempDir;

TEST(TakeFlagValue, SeparateAndAttachedForms) {
  const ArgList args{"zarn-agent", "start", "--output", "a b", "--output=c", "--output=", "--outputs", "--output"};
  // The cursor tells the caller how much was consumed: the separate form moves it from 2 to the
  // value at 3, the attached form leaves it at 4. "--outputs" merely shares the prefix and gives
  // no value, while the final "--output" has nothing after it and throws.
  std::size_t i = 2;
  EXPECT_EQ(take_flag_value(args, i, "--output", "missing"), "a b");
  EXPECT_EQ(i, 3u);
  i = 4;
  EXPECT_EQ(take_flag_value(args, i, "--output", "missing"), "c");
  EXPECT_EQ(i, 4u);
  i = 5;
  EXPECT_EQ(take_flag_value(args, i, "--output", "missing"), "");
  i = 6;
  EXPECT_EQ(take_flag_value(args, i, "--output", "missing"), std::nullopt);
  EXPECT_EQ(i, 6u);
  i = 7;
  EXPECT_THROW(take_flag_value(args, i, "--output", "missing"), Error);

  // An invalid byte in a separate value is replaced by U+FFFD, whereas the attached form reports
  // no match and leaves the argument alone.
  const ArgList bytes{"x", "--output", "a\xFF", "--output=\xFF"};
  i = 1;
  EXPECT_EQ(take_flag_value(bytes, i, "--output", "missing"), "a\xEF\xBF\xBD");
  i = 3;
  EXPECT_EQ(take_flag_value(bytes, i, "--output", "missing"), std::nullopt);  // kept for the option parser
}

class SubcommandConfigTest : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedEnv home_{"HOME", dir_.path().string()};
  ScopedEnv no_env_file_{"ZARN_AGENT_ENV_FILE", std::nullopt};
  ScopedEnv no_name_{"ZARN_NODE_NAME", std::nullopt};
};

TEST_F(SubcommandConfigTest, TakesTheAgentEnvFileOutAndTheLastOneWins) {
  test_support::write_file(dir_ / "first.env", "ZARN_NODE_NAME=first\n");
  test_support::write_file(dir_ / "second.env", "ZARN_NODE_NAME=second\nZARN_WALLET_ADDRESS=w\n");
  // The flag is accepted in both forms and between other options, and "~" resolves because HOME is
  // the temporary directory.
  const ArgList args{"zarn-agent", "start", "--agent-env-file", (dir_ / "first.env").string(), "--ram-gb", "8",
                     "--agent-env-file=~/second.env"};
  const Cli cli = parse_agent_config_for_subcommand(args, 1, std::nullopt);
  EXPECT_EQ(cli.node_name, "second");
  EXPECT_EQ(cli.wallet_address, "w");
  EXPECT_EQ(cli.ram_gb, 8);
}

TEST_F(SubcommandConfigTest, AgentEnvFileWithoutPathIsAnError) {
  try {
    parse_agent_config_for_subcommand({"zarn-agent", "run", "--node-name", "x", "--agent-env-file"}, 1, std::nullopt);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(format_error_chain(e), "--agent-env-file requires a path");
  }
}

TEST_F(SubcommandConfigTest, DefaultConfigDirectoryFileAndExtraArguments) {
  // With neither the flag nor ZARN_AGENT_ENV_FILE set, the file under HOME is used, and the extra
  // "--doctor" is parsed along with the remaining arguments.
  test_support::write_file(dir_ / ".config/zarn-agent/agent.env", "ZARN_NODE_NAME=from-home\n");
  const Cli cli = parse_agent_config_from_args({"zarn-agent", "doctor"}, {"--ram-gb=4"}, std::nullopt, {"--doctor"});
  EXPECT_EQ(cli.node_name, "from-home");
  EXPECT_EQ(cli.ram_gb, 4);
  EXPECT_TRUE(cli.doctor);
  // Arguments before the remaining ones are never parsed: only args[0] is used from the list.
  EXPECT_THROW(parse_agent_config_from_args({"zarn-agent"}, {"stray"}, std::nullopt, {}), CliExit);
}

}  // namespace
}  // namespace zarn::config
