#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/commands/commands.hpp"
#include "src/commands/service.hpp"
#include "src/config/agent_env_file.hpp"
#include "src/config/process.hpp"
#include "tests/commands/commands_rig.hpp"
#include "tests/support/error_text.hpp"

namespace zarn::commands {
namespace {

using nlohmann::json;

const std::string kUnit = "zarn-agent.service";

std::string exec_start_line(const std::string& unit) {
  const std::size_t start = unit.find("ExecStart=");
  return unit.substr(start, unit.find('\n', start) - start);
}

std::string environment_file_line(const std::string& unit) {
  const std::size_t start = unit.find("EnvironmentFile=");
  return unit.substr(start, unit.find('\n', start) - start);
}

// Whether this host's systemctl reaches a running user manager: the real-failure tests then
// stay away from it.
bool user_systemd_running() {
  try {
    return config::run_captured({"systemctl", "--user", "show-environment"}).status.success();
  } catch (const std::exception&) {
    return true;  // no systemctl at all: nothing real to fail
  }
}

TEST(UnitFileText, ThePlainTextForPlainPaths) {
  EXPECT_EQ(unit_file_text("/home/op/.config/zarn-agent/agent.env", "/usr/local/bin/zarn-agent"),
            "[Unit]\nDescription=ZARN Agent\nAfter=network-online.target\n\n[Service]\nType=simple\n"
            "EnvironmentFile=/home/op/.config/zarn-agent/agent.env\nExecStart=/usr/local/bin/zarn-agent start\n"
            "Restart=always\nRestartSec=5\n\n[Install]\nWantedBy=default.target\n");
}

TEST(UnitFileText, QuotesAndEscapesWhatSystemdWouldReadOtherwise) {
  struct Case {
    std::string env_file, executable, environment_line, exec_line;
  };
  const std::vector<Case> cases = {
      {"/h/My Files/agent.env", "/opt/zarn agent/zarn-agent", "EnvironmentFile=/h/My Files/agent.env",
       "ExecStart=\"/opt/zarn agent/zarn-agent\" start"},
      {"/h/100%/agent.env", "/opt/100%/zarn-agent", "EnvironmentFile=/h/100%%/agent.env", "ExecStart=\"/opt/100%%/zarn-agent\" start"},
      {"/h/a.env", "/opt/a\"b\\c/zarn-agent", "EnvironmentFile=/h/a.env", "ExecStart=\"/opt/a\\\"b\\\\c/zarn-agent\" start"},
      {"/h/a.env", "/opt/it's/zarn-agent", "EnvironmentFile=/h/a.env", "ExecStart=\"/opt/it's/zarn-agent\" start"},
      {"/h/a.env", "/opt/$HOME/zarn-agent", "EnvironmentFile=/h/a.env", "ExecStart=\"/opt/$$HOME/zarn-agent\" start"},
  };
  for (const auto& c : cases) {
    const std::string unit = unit_file_text(c.env_file, c.executable);
    EXPECT_EQ(environment_file_line(unit), c.environment_line);
    EXPECT_EQ(exec_start_line(unit), c.exec_line);
  }
  EXPECT_EQ(test_support::error_text([] { unit_file_text("/h/a\nExecStartPre=/bin/evil", "/usr/bin/zarn-agent"); }),
            "cannot write the systemd unit: the agent env file path holds a line break");
}

TEST(ServiceActions, DriveSystemctlWithTheFixedArguments) {
  struct Case {
    ServiceAction action;
    std::string failing;
    std::vector<std::string> calls;
    std::string out;
    std::string error;
  };
  const std::string stop = "--user stop " + kUnit, start = "--user start " + kUnit;
  const std::string stopped = "Stopped systemd user service zarn-agent.service\n";
  const std::string started = "Started systemd user service zarn-agent.service\n";
  CommandsRig rig;
  const std::string removed = "Removed systemd user service " + unit_file_path().string() + "\n";
  const std::vector<Case> cases = {
      {ServiceAction::Start, "", {start}, "stand-in systemctl: start done\n" + started, "no error"},
      {ServiceAction::Start, "start", {start}, "", "systemctl --user start zarn-agent.service failed with exit status: 3"},
      {ServiceAction::Stop, "", {stop}, "stand-in systemctl: stop done\n" + stopped, "no error"},
      {ServiceAction::Stop, "stop", {stop}, "", "systemctl --user stop zarn-agent.service failed with exit status: 3"},
      {ServiceAction::Restart, "", {stop, start}, "stand-in systemctl: stop done\n" + stopped + "stand-in systemctl: start done\n" + started,
       "no error"},
      {ServiceAction::Restart, "stop", {stop, start}, "stand-in systemctl: start done\n" + started, "no error"},
      {ServiceAction::Status, "", {"--user status --no-pager " + kUnit}, "stand-in systemctl: status done\n", "no error"},
      {ServiceAction::Status, "status", {"--user status --no-pager " + kUnit}, "",
       "systemctl --user status --no-pager zarn-agent.service failed with exit status: 3"},
      {ServiceAction::Uninstall, "stop disable daemon-reload", {stop, "--user disable " + kUnit, "--user daemon-reload"}, removed,
       "no error"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    test_support::TempDir log_dir;
    const StandInSystemctl systemctl(log_dir, c.failing);
    testing::internal::CaptureStdout();
    const std::string error = test_support::error_text([&] { run_service_command(c.action, rig.cli(), std::nullopt); });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << i;
    EXPECT_EQ(error, c.error) << i;
    EXPECT_EQ(systemctl.calls(), c.calls) << i;
  }
}

TEST(ServiceActions, InstallWritesTheEnvFileWhenMissingThenTheUnit) {
  CommandsRig rig;
  const StandInSystemctl systemctl(rig.dir);
  const auto cli = rig.cli({"--node-name", "n"});
  testing::internal::CaptureStdout();
  run_service_command(ServiceAction::Install, cli, std::nullopt);
  const std::filesystem::path unit = rig.home / ".config" / "systemd" / "user" / kUnit;
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "stand-in systemctl: daemon-reload done\nstand-in systemctl: enable done\nInstalled systemd user service: " +
                unit.string() + "\n");
  EXPECT_EQ(systemctl.calls(), (std::vector<std::string>{"--user daemon-reload", "--user enable " + kUnit}));

  const auto env_file = rig.config_dir / "agent.env";
  const auto values = config::read_agent_env_file(env_file);
  EXPECT_EQ(values.count("ZARN_NODE_ENROLLMENT_TOKEN"), 0u);
  EXPECT_EQ(values.at("ZARN_WALLET_ADDRESS"), "local:" + test_support::read_file(rig.config_dir / "session.installation-id"));
  EXPECT_EQ(test_support::read_file(unit), unit_file_text(env_file, std::filesystem::read_symlink("/proc/self/exe")));

  // A given file, named relative to the working directory, is kept as it is and named absolutely.
  test_support::write_file(rig.dir / "given.env", "ZARN_NODE_NAME=kept\n");
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(rig.dir.path());
  testing::internal::CaptureStdout();
  const std::string error =
      test_support::error_text([&] { run_service_command(ServiceAction::Install, cli, std::filesystem::path("given.env")); });
  testing::internal::GetCapturedStdout();
  std::filesystem::current_path(cwd);
  EXPECT_EQ(error, "no error");
  EXPECT_EQ(test_support::read_file(rig.dir / "given.env"), "ZARN_NODE_NAME=kept\n");
  EXPECT_EQ(environment_file_line(test_support::read_file(unit)), "EnvironmentFile=" + (rig.dir / "given.env").string());
}

TEST(ServiceActions, FailWithTheRealSystemctlWhenNoUserManagerRuns) {
  if (user_systemd_running()) GTEST_SKIP() << "a user systemd answers here, or there is no systemctl";
  CommandsRig rig;
  const auto cli = rig.cli();
  for (const auto& [action, command] : std::vector<std::pair<ServiceAction, std::string>>{
           {ServiceAction::Start, "systemctl --user start zarn-agent.service"},
           {ServiceAction::Stop, "systemctl --user stop zarn-agent.service"},
           {ServiceAction::Restart, "systemctl --user start zarn-agent.service"},
           {ServiceAction::Status, "systemctl --user status --no-pager zarn-agent.service"},
           {ServiceAction::Install, "systemctl --user daemon-reload"}}) {
    const std::string error = test_support::error_text([&] { run_service_command(action, cli, std::nullopt); });
    EXPECT_TRUE(error.starts_with(command + " failed with exit status: ")) << error;
    EXPECT_NE(error, command + " failed with exit status: 0");
  }
  // The unit was written before systemd refused it; uninstall goes through every failing step
  // and removes it.
  const std::filesystem::path unit = unit_file_path();
  EXPECT_TRUE(std::filesystem::exists(unit));
  testing::internal::CaptureStdout();
  EXPECT_EQ(test_support::error_text([&] { run_service_command(ServiceAction::Uninstall, cli, std::nullopt); }), "no error");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Removed systemd user service " + unit.string() + "\n");
  EXPECT_FALSE(std::filesystem::exists(unit));
}

TEST(CaptureServiceStatus, RecordsEveryOutcomeAsData) {
  CommandsRig rig;
  const json args = {"--user", "status", "--no-pager", kUnit};
  {
    const StandInSystemctl systemctl(rig.dir);
    EXPECT_EQ(capture_service_status(), (json{{"args", args}, {"program", "systemctl"}, {"status", 0}, {"stderr", ""},
                                              {"stdout", "stand-in systemctl: status done\n"}, {"success", true}}));
  }
  {
    const StandInSystemctl systemctl(rig.dir, "status");
    EXPECT_EQ(capture_service_status(), (json{{"args", args}, {"program", "systemctl"}, {"status", 3},
                                              {"stderr", "stand-in systemctl: status failed\n"}, {"stdout", ""}, {"success", false}}));
  }
  {
    test_support::ScopedEnv no_path("PATH", (rig.dir / "empty").string());
    const json missing = capture_service_status();
    EXPECT_EQ(missing["success"], false);
    EXPECT_EQ(missing["error"], "failed to run systemctl: No such file or directory");
    EXPECT_EQ(missing.size(), 4u) << missing;
  }
  if (!user_systemd_running()) {
    const json real = capture_service_status();
    EXPECT_EQ(real["success"], false);
    EXPECT_TRUE(real["status"].is_number_integer());
    EXPECT_NE(real["status"], 0);
    EXPECT_FALSE(real["stderr"].get<std::string>().empty());
  }
}

}  // namespace
}  // namespace zarn::commands
