#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/error/error.hpp"
#include "src/config/layering.hpp"
#include "src/config/option_table.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::config {
namespace {

using Env = Environment::Variables;
using test_support::ScopedEnv;
using test_support::TempDir;

class LayeringTest : public ::testing::Test {
 protected:
  // Parses `args` against `env`, then layers an agent.env holding `file` under them.
  Cli load(std::vector<std::string> args, Env env, std::string_view file) {
    test_support::write_file(file_, file);
    args.insert(args.begin(), "zarn-agent");
    const Environment environment = Environment::fixed(std::move(env));
    return load_config_file_defaults_from_path(parse_cli(args, environment), args, file_, environment);
  }
  Cli parse(std::vector<std::string> args, Env env = {}) {
    args.insert(args.begin(), "zarn-agent");
    return parse_cli(args, Environment::fixed(std::move(env)));
  }

  ScopedEnv home_{"HOME", "/home/op"};
  TempDir dir_;
  std::filesystem::path file_ = dir_ / "agent.env";
};

// A value of the option's type that differs from every default.
std::string sample_value(const OptionSpec& row) {
  if (row.is_flag()) return "yes";
  if (std::holds_alternative<std::string Cli::*>(row.field) ||
      std::holds_alternative<std::optional<std::string> Cli::*>(row.field)) {
    return "from-file";
  }
  return "7";
}

// The same value given as a flag instead ("yes" for a flag is the flag alone).
std::vector<std::string> as_flag(const OptionSpec& row, const std::string& value) {
  if (row.is_flag()) return {row.flag()};
  return {row.flag(), value};
}

TEST_F(LayeringTest, FileFillsEachOfItsOptionsOnlyWhenNeitherFlagNorVariableIsGiven) {
  int filled = 0;
  for (const auto& row : option_table()) {
    if (!row.env_file) continue;
    ++filled;
    const std::string value = sample_value(row);
    const std::string line = fmt::format("{}={}\n", row.variable(), value);
    SCOPED_TRACE(row.id);

    EXPECT_EQ(load({}, {}, line), parse(as_flag(row, value))) << "file value used";
    EXPECT_NE(load({}, {}, line), parse({})) << "file value differs from the default";

    // A flag (alone or with "=") hides the file, whatever its value.
    const std::vector<std::string> given = row.is_flag() ? std::vector<std::string>{row.flag()}
                                                          : std::vector<std::string>{row.flag() + "=8"};
    EXPECT_EQ(load(given, {}, row.is_flag() ? row.variable() + "=no\n" : line), parse(given));

    // So does the variable, even when it is empty.
    const Env variable{{row.variable(), row.is_flag() ? "false" : "8"}};
    EXPECT_EQ(load({}, variable, line), parse({}, variable));
    if (!row.is_flag() && sample_value(row) == "from-file") {
      EXPECT_EQ(load({}, {{row.variable(), ""}}, line), parse({}, {{row.variable(), ""}}));
    }
  }
  EXPECT_EQ(filled, 26);
}

TEST_F(LayeringTest, OtherKeysAreNotRead) {
  const Cli cli = load({}, {}, "ZARN_POLL_INTERVAL_SECS=99\nZARN_DOCTOR=true\nZARN_THREADS=4\nzarn_node_name=x\n");
  EXPECT_EQ(cli, parse({}));
}

TEST_F(LayeringTest, FileValuesThatDoNotConvertAreIgnored) {
  struct Case {
    std::string line;
    std::function<bool(const Cli&)> holds;
  };
  const Case cases[] = {
      {"ZARN_MAX_CONCURRENT_JOBS=+8", [](const Cli& c) { return c.max_concurrent_jobs == 8; }},
      {"ZARN_MAX_CONCURRENT_JOBS=0", [](const Cli& c) { return c.max_concurrent_jobs == 0; }},
      {"ZARN_MAX_CONCURRENT_JOBS=  12  ", [](const Cli& c) { return c.max_concurrent_jobs == 12; }},
      {"ZARN_MAX_CONCURRENT_JOBS=-1", [](const Cli& c) { return c.max_concurrent_jobs == 1; }},
      {"ZARN_MAX_CONCURRENT_JOBS=4 jobs", [](const Cli& c) { return c.max_concurrent_jobs == 1; }},
      {"ZARN_MAX_CONCURRENT_JOBS=65536", [](const Cli& c) { return c.max_concurrent_jobs == 1; }},
      {"ZARN_MAX_CONCURRENT_JOBS=+", [](const Cli& c) { return c.max_concurrent_jobs == 1; }},
      {"ZARN_CONTEXT_SIZE=4294967296", [](const Cli& c) { return c.context_size == 32768; }},
      {"ZARN_MODEL_CACHE_MAX_BYTES=18446744073709551616", [](const Cli& c) { return c.model_cache_max_bytes == 0; }},
      {"ZARN_MANAGED_MODELS=Yes", [](const Cli& c) { return c.managed_models; }},
      {"ZARN_MANAGED_MODELS=enabled", [](const Cli& c) { return !c.managed_models; }},
      {"ZARN_NODE_FLEET_ID=", [](const Cli& c) { return !c.node_fleet_id; }},
      {"ZARN_NODE_FLEET_ID='  '", [](const Cli& c) { return !c.node_fleet_id; }},
      {"ZARN_SESSION_FILE=~/node/s.json", [](const Cli& c) { return c.session_file == "/home/op/node/s.json"; }},
      {"ZARN_MODEL_CACHE_ROOT=$HOME/cache", [](const Cli& c) { return c.model_cache_root == "/home/op/cache"; }},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.holds(load({}, {}, c.line + "\n"))) << c.line;
}

TEST_F(LayeringTest, MissingFileIsNoFile) {
  const std::vector<std::string> args{"zarn-agent", "--node-name", "x"};
  const Cli parsed = parse_cli(args, Environment::fixed({}));
  EXPECT_EQ(load_config_file_defaults_from_path(parsed, args, dir_ / "absent.env", Environment::fixed({})), parsed);
  std::filesystem::create_symlink(dir_ / "absent.env", dir_ / "dangling.env");
  EXPECT_EQ(load_config_file_defaults_from_path(parsed, args, dir_ / "dangling.env", Environment::fixed({})), parsed);
}

TEST_F(LayeringTest, MalformedFileFailsEvenWhenEveryOptionIsExplicit) {
  std::vector<std::string> args;
  for (const auto& row : option_table()) {
    if (!row.env_file) continue;
    args.push_back(row.is_flag() ? row.flag() : row.flag() + "=1");
  }
  try {
    load(args, {}, "ZARN_NODE_NAME=x\nnot a setting\n");
    ADD_FAILURE() << "the malformed file was accepted";
  } catch (const Error& e) {
    EXPECT_EQ(format_error_chain(e), fmt::format("invalid agent env line 2 in {}: expected KEY=value", file_.string()));
  }
}

TEST_F(LayeringTest, FileIsFoundExplicitlyThenThroughItsVariableThenInTheConfigDirectory) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path().string());
  test_support::write_file(home / ".config/zarn-agent/agent.env", "ZARN_NODE_NAME=default-dir\n");
  test_support::write_file(dir_ / "var.env", "ZARN_NODE_NAME=from-variable\n");
  test_support::write_file(dir_ / "explicit.env", "ZARN_NODE_NAME=explicit\n");
  const std::vector<std::string> args{"zarn-agent"};
  const Cli parsed = parse_cli(args, Environment::fixed({}));
  const Environment with_variable = Environment::fixed({{"ZARN_AGENT_ENV_FILE", (dir_ / "var.env").string()}});

  EXPECT_EQ(load_config_file_defaults_from_path(parsed, args, std::nullopt, Environment::fixed({})).node_name, "default-dir");
  EXPECT_EQ(load_config_file_defaults_from_path(parsed, args, std::nullopt, with_variable).node_name, "from-variable");
  EXPECT_EQ(load_config_file_defaults_from_path(parsed, args, dir_ / "explicit.env", with_variable).node_name, "explicit");
  // An empty variable names no file, so nothing is read, not even the default one.
  EXPECT_EQ(load_config_file_defaults_from_path(parsed, args, std::nullopt, Environment::fixed({{"ZARN_AGENT_ENV_FILE", ""}})),
            parsed);
}

TEST(ExplicitCliOrEnv, LooksForTheFlagSpellingAnywhere) {
  const Environment none = Environment::fixed({});
  struct Case {
    std::vector<std::string> args;
    bool expected;
  };
  const Case cases[] = {
      {{"zarn-agent", "--node-name", "x"}, true},
      {{"zarn-agent", "--node-name=x"}, true},
      {{"zarn-agent", "--node-name="}, true},
      {{"zarn-agent", "--stake-proof", "--node-name"}, true},  // the value of another option counts
      {{"zarn-agent", "--node-names"}, false},
      {{"zarn-agent", "--node-name\xFF"}, false},
      {{"zarn-agent", "--node-name=\xFF"}, false},  // not UTF-8: passed over
      {{"zarn-agent"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(explicit_cli_or_env(c.args, "--node-name", "ZARN_NODE_NAME", none), c.expected);
  EXPECT_TRUE(explicit_cli_or_env({"zarn-agent"}, "--node-name", "ZARN_NODE_NAME", Environment::fixed({{"ZARN_NODE_NAME", ""}})));
  EXPECT_TRUE(explicit_cli_or_env({"zarn-agent"}, "--node-name", "ZARN_NODE_NAME", Environment::fixed({{"ZARN_NODE_NAME", "\xFF"}})));
}

}  // namespace
}  // namespace zarn::config
