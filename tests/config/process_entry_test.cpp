// Runs the built zarn-agent: dispatch, usage text, help, exit statuses and the error report.

#include <gtest/gtest.h>

#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn {
namespace {

using test_support::RunResult;

// Compared byte for byte with the output of the help word, so a change to the agent's wording,
// spacing or closing blank line has to be repeated here.
constexpr std::string_view kUsage =
    "zarn-agent commands\n"
    "\n"
    "Usage:\n"
    "  zarn-agent install [agent options]\n"
    "  zarn-agent enroll [--service] [agent options]\n"
    "  zarn-agent install --token <token> [agent options]\n"
    "  zarn-agent start [agent options]\n"
    "  zarn-agent doctor [--json] [agent options]\n"
    "  zarn-agent support-bundle [--output path] [agent options]\n"
    "  zarn-agent update [--download-base-url URL] [install options]\n"
    "  zarn-agent service <install|start|stop|restart|status|uninstall>\n"
    "\n"
    "Common agent options still work, for example --api-base-url, --node-name,\n"
    "--wallet-address, --model-cache-root, --session-file, and --status-file.\n"
    "Use --token for managed/admin fleet enrollment; public community registration is tokenless.\n"
    "\n";

// Fixture whose tests start the agent as a child process and judge it by exit status and captured
// streams. Two failure styles recur: status 2 with a lower-case "error: " for rejected options,
// and status 1 with "Error: " for a command that was accepted and then failed.
class ProcessEntryTest : public ::testing::Test {
 protected:
  // Runs the agent with a private HOME and none of the caller's ZARN_ variables; `env` entries
  // replace variables of the same name.
  RunResult run(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> environment;
    // HOME is replaced first and the inherited ZARN_ variables are dropped in the same pass. This
    // must come before the entries of `env` are added, since most of those start with ZARN_
    // themselves and would be filtered out.
    for (auto& entry : test_support::environment_with({"HOME=" + home_.path().string()})) {
      if (!entry.starts_with("ZARN_")) environment.push_back(std::move(entry));
    }
    for (const auto& entry : env) {
      // The name keeps its '=', so ZARN_NODE_NAME= cannot also match a longer name that begins the
      // same way. Each entry must contain an '=': without one, npos + 1 wraps to 0, the name is
      // empty and every variable gathered so far would be erased.
      const std::string name = entry.substr(0, entry.find('=') + 1);
      std::erase_if(environment, [&](const std::string& present) { return present.starts_with(name); });
      environment.push_back(entry);
    }
    args.insert(args.begin(), ZARN_AGENT_PATH);
    return test_support::run_program(args, {.environment = environment});
  }
  // Writes the env file below the private home and returns its path for use in expected messages.
  // Tests don't pass that path to the agent, which finds the file through the HOME set by run().
  std::string env_file(std::string_view content) {
    const auto path = home_ / ".config/zarn-agent/agent.env";
    test_support::write_file(path, content);
    return path.string();
  }

  // GoogleTest builds a new fixture for each test, so an env file written by one test is not seen
  // by another.
  test_support::TempDir home_;
};

TEST_F(ProcessEntryTest, HelpWordPrintsTheUsageText) {
  // The second case shows that whatever follows the help word is ignored, even an option that
  // would otherwise be rejected with status 2.
  for (const auto& args : {std::vector<std::string>{"help"}, {"help", "--bogus", "extra"}}) {
    const RunResult result = run(args);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, kUsage);
    EXPECT_EQ(result.err, "");
  }
  // Pins the length of the literal as well, so an edit made to the agent and the expected text
  // together still has to be confirmed here.
  EXPECT_EQ(kUsage.size(), 678u);
}

TEST_F(ProcessEntryTest, HelpFlagPrintsTheOptionHelp) {
  for (const auto& args : {std::vector<std::string>{"--help"}, {"-h"}, {"start", "--help"}, {"doctor", "-h"}}) {
    // The variable is set so that the help text can be seen to show its current value beside the
    // option. The flag is accepted both alone and after a command word.
    const RunResult result = run(args, {"ZARN_NODE_NAME=edge-3"});
    EXPECT_EQ(result.exit_code, 0) << args[0];
    EXPECT_TRUE(result.out.starts_with("ZARN agent for registering a node and executing local inference jobs.\n"));
    EXPECT_NE(result.out.find("[env: ZARN_NODE_NAME=edge-3]"), std::string::npos);
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(ProcessEntryTest, RejectedOptionsEndWithStatusTwo) {
  // Command words match exactly, so a different case or an underscore for the hyphen is rejected
  // like an unknown option. Every case needs at least one argument because args[0] labels a
  // failure.
  const std::vector<std::string> cases[] = {
      {"--bogus"}, {"RUN"}, {"Help"}, {"support_bundle"}, {"--agent-env-file", "x"}, {"start", "--ram-gb", "65536"},
      {"--node-name", "a", "--node-name", "b"}, {"--version"},
  };
  for (const auto& args : cases) {
    const RunResult result = run(args);
    EXPECT_EQ(result.exit_code, 2) << args[0];
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("error: ")) << result.err;
    EXPECT_TRUE(result.err.ends_with("\n\nUsage: zarn-agent [OPTIONS]\n\nFor more information, try '--help'.\n"));
  }
  // A bad value from a variable is reported under the option's name, not the variable's, and ends
  // with the same status as a bad option.
  const RunResult variable = run({}, {"ZARN_MANAGED_MODELS=1"});
  EXPECT_EQ(variable.exit_code, 2);
  EXPECT_TRUE(variable.err.starts_with("error: invalid value '1' for '--managed-models': expected true or false\n"));
}

TEST_F(ProcessEntryTest, DispatchReachesTheChosenPath) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err;
  };
  // Each command is stopped at a first step of its own, before it touches the network, systemd
  // or this machine's files.
  const std::string home = home_.path().string();
  // Reading a directory as the status file fails with the system's own text for it. The doctor and
  // support cases below use this to show that they got as far as reading that file.
  const std::string status_is_a_directory = "Error: failed to read agent status file " + home + "\n\nCaused by:\n    Is a directory\n";
  // The error text identifies the path taken, so each row needs a message that shows where
  // dispatch led. An empty argument list and "run" both lead to the agent itself, "support" and
  // "upgrade" are accepted although the usage text doesn't list them, and PATH is pointed at the
  // empty home so that systemctl cannot be found.
  const Case cases[] = {
      // The agent itself stops at its first control-plane step, before any request.
      {{}, {"ZARN_API_BASE_URL=ftp://nowhere"}, "Error: control plane URL must start with http:// or https://: ftp://nowhere\n"},
      {{"run", "--doctor"}, {"ZARN_API_BASE_URL=ftp://nowhere"},
       "Error: control plane URL must start with http:// or https://: ftp://nowhere\n"},
      {{"--doctor"}, {"ZARN_STATUS_FILE=" + home}, status_is_a_directory},
      {{}, {"ZARN_DOCTOR=true", "ZARN_STATUS_FILE=" + home}, status_is_a_directory},
      {{"doctor", "--json"}, {"ZARN_STATUS_FILE=" + home}, status_is_a_directory},
      {{"support", "--output", home + "/bundle.tar"}, {"ZARN_STATUS_FILE=" + home}, status_is_a_directory},
      {{"install", "--token", "t"}, {"ZARN_INSTALLATION_ID_FILE=" + home},
       "Error: failed to read installation id file " + home + "\n\nCaused by:\n    not a regular file\n"},
      {{"service", "status"}, {"PATH=" + home}, "Error: failed to run systemctl\n\nCaused by:\n    No such file or directory\n"},
      {{"upgrade", "--anything"}, {"ZARN_AGENT_DOWNLOAD_BASE_URL=http://10.0.0.1/agent"},
       "Error: download base URL must use https; http is only allowed for localhost\n"},
      {{"start", "--agent-env-file"}, {}, "Error: --agent-env-file requires a path\n"},
      {{"service"}, {}, "Error: service requires one of: install, start, stop, restart, status, uninstall\n"},
  };
  for (const auto& c : cases) {
    const RunResult result = run(c.args, c.env);
    // The expected error serves as the label because some rows have no arguments, which rules out
    // args[0].
    EXPECT_EQ(result.exit_code, 1) << c.err;
    EXPECT_EQ(result.err, c.err);
  }
}

TEST_F(ProcessEntryTest, AgentEnvFileErrorsEndEveryPathThatBuildsTheConfiguration) {
  const std::string path = env_file("ZARN_NODE_NAME=x\nbroken line\n");
  const std::string expected = "Error: invalid agent env line 2 in " + path + ": expected KEY=value\n";
  for (const auto& args : {std::vector<std::string>{}, {"start", "--node-name", "n"}, {"doctor"}, {"service", "stop"}}) {
    const RunResult result = run(args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, expected);
  }
  // update builds no configuration (its arguments go to the installer); it reads the file only
  // for the update key, and a file that does not read leaves the installer unverified.
  const RunResult update = run({"update", "--node-name", "x"});
  EXPECT_EQ(update.exit_code, 1);
  // The parse message keeps its wording but moves under "Caused by:", since here it only explains
  // why verification failed.
  EXPECT_EQ(update.err, "Error: installer script could not be verified\n\nCaused by:\n    invalid agent env line 2 in " + path +
                            ": expected KEY=value\n");
}

TEST_F(ProcessEntryTest, ErrorReportShowsTheCause) {
  // A directory given as the env file yields a two-level report: the failed action with its path,
  // a blank line, then the cause indented by four spaces.
  const RunResult result = run({"start"}, {"ZARN_AGENT_ENV_FILE=" + home_.path().string()});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "Error: failed to read agent env file " + home_.path().string() +
                            "\n\nCaused by:\n    not a regular file\n");
}

}  // namespace
}  // namespace zarn
