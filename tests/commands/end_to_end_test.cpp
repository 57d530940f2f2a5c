// The operator commands as an operator runs them: the real zarn-agent enrols a node without the
// network, then runs as that node against a control plane that keeps node state, and the doctor
// shows it; install and enroll drive the service through a stand-in systemctl.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <sstream>

#include "tests/commands/commands_rig.hpp"
#include "tests/support/agent_process.hpp"
#include "tests/support/node_control_plane.hpp"
#include "tests/support/subprocess.hpp"

namespace zarn::commands {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::NodeControlPlane;

struct OperatorHost {
  test_support::TempDir home;
  const std::filesystem::path config_dir = home / ".config" / "zarn-agent";
  std::string path_variable = "/usr/bin:/bin";

  std::vector<std::string> environment() const {
    return {"HOME=" + home.path().string(), "PATH=" + path_variable, "NO_COLOR=1", "NO_PROXY=127.0.0.1",
            "ZARN_RUST_AUDIT_ENABLED=false", "ZARN_AGENT_GPU_TELEMETRY_ENABLED=false",
            "ZARN_TEST_SYSTEMCTL_LOG=" + (home / "systemctl.log").string()};
  }

  test_support::RunResult run(std::vector<std::string> args) const {
    args.insert(args.begin(), ZARN_AGENT_PATH);
    return test_support::run_program(args, {.environment = environment()});
  }
};

std::string line_value(const std::string& text, const std::string& label) {
  const std::size_t start = text.find(label);
  if (start == std::string::npos) return "";
  const std::size_t value = start + label.size();
  return text.substr(value, text.find('\n', value) - value);
}

TEST(OperatorCommands, EnrolledNodeRegistersUnderItsIdentityAndTheDoctorShowsIt) {
  NodeControlPlane plane;
  OperatorHost host;
  const auto enrolled = host.run({"enroll", "--api-base-url", plane.base_url(), "--node-name", "e2e node", "--token", "enrol-tok",
                                  "--llama-cli-path", "/bin/true", "--llama-tokenize-path", "/bin/true",
                                  "--heartbeat-interval-secs", "1", "--claim-long-poll-timeout-secs", "1"});
  ASSERT_EQ(enrolled.exit_code, 0) << enrolled.out << enrolled.err;
  EXPECT_EQ(plane.fake().request_count(), 0u) << "enrolment contacts no control plane";
  const std::string installation_id = test_support::read_file(host.config_dir / "session.installation-id");
  EXPECT_EQ(line_value(enrolled.out, "  installation id: "), installation_id);
  const std::string public_key = line_value(enrolled.out, "  enrollment public key: ");
  EXPECT_EQ(public_key.size(), 44u);
  EXPECT_EQ(test_support::file_mode(host.config_dir / "agent.env"), 0600u);
  EXPECT_EQ(test_support::file_mode(host.config_dir / "session.enrollment-key"), 0600u);
  EXPECT_EQ(enrolled.out.find("enrol-tok"), std::string::npos);

  // `run` with no options: everything comes from the agent.env that enroll wrote.
  test_support::AgentProcess agent(ZARN_AGENT_PATH, {"run"}, host.environment());
  ASSERT_TRUE(agent.wait_for_output("agent ready for inference jobs", 15s)) << agent.out() << agent.err();
  const auto registrations = plane.requests_to("/v1/nodes/register");
  ASSERT_EQ(registrations.size(), 1u);
  const json registration = json::parse(registrations[0].body);
  EXPECT_EQ(registration["installation_id"], installation_id);
  EXPECT_EQ(registration["enrollment_pubkey"], public_key);
  EXPECT_EQ(registration["enrollment_token"], "enrol-tok");
  EXPECT_EQ(registration["node_name"], "e2e node");
  EXPECT_EQ(registration["wallet_address"], "local:" + installation_id);
  ASSERT_TRUE(plane.wait_for(NodeControlPlane::node_path("heartbeat"), 1, 15s));

  const auto doctor = host.run({"doctor", "--json"});
  ASSERT_EQ(doctor.exit_code, 0) << doctor.err;
  const json report = json::parse(doctor.out);
  EXPECT_EQ(report["status"]["node_id"], NodeControlPlane::kNodeId);
  EXPECT_EQ(report["status"]["node_name"], "e2e node");
  EXPECT_EQ(report["status"]["installation_id"], installation_id);
  EXPECT_EQ(report["configured_control_planes"], json::array({plane.base_url()}));
  EXPECT_EQ(report["runtime_preflight"], "ok");
  EXPECT_EQ(report["session_path"], (host.config_dir / "session.json").string());

  // The agent option "--doctor" without a subcommand prints the same report as JSON.
  const auto option = host.run({"--doctor"});
  ASSERT_EQ(option.exit_code, 0) << option.err;
  EXPECT_EQ(json::parse(option.out)["status"]["node_id"], NodeControlPlane::kNodeId);
  const auto summary = host.run({"doctor"});
  EXPECT_NE(summary.out.find("  node: e2e node (" + std::string(NodeControlPlane::kNodeId) + ")\n"), std::string::npos) << summary.out;

  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait_for_exit(15s), 0) << agent.out() << agent.err();
}

TEST(OperatorCommands, EnrolAndInstallSwitchesDecideWhatHappensToTheService) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> calls;
  };
  const std::string unit = "zarn-agent.service";
  const std::vector<Case> cases = {
      {{"enroll"}, {}},
      {{"install"}, {"--user daemon-reload", "--user enable " + unit, "--user start " + unit}},
      {{"install", "--no-service"}, {}},
      {{"install", "--no-start"}, {"--user daemon-reload", "--user enable " + unit}},
      {{"enroll", "--service"}, {"--user daemon-reload", "--user enable " + unit}},
      {{"enroll", "--start"}, {"--user start " + unit}},
  };
  for (const auto& c : cases) {
    OperatorHost host;
    host.path_variable = std::string(ZARN_FIXTURES_DIR) + "/systemctl:/usr/bin:/bin";
    const auto result = host.run(c.args);
    ASSERT_EQ(result.exit_code, 0) << c.args[0] << result.err;
    const auto log = host.home / "systemctl.log";
    std::vector<std::string> calls;
    if (std::filesystem::exists(log)) {
      std::istringstream lines(test_support::read_file(log));
      for (std::string line; std::getline(lines, line);) calls.push_back(line);
    }
    EXPECT_EQ(calls, c.calls) << c.args.size() << " " << c.args[0];
    const auto unit_file = host.home / ".config" / "systemd" / "user" / unit;
    EXPECT_EQ(std::filesystem::exists(unit_file), c.calls.size() >= 2 && c.calls[0] == "--user daemon-reload");
    if (std::filesystem::exists(unit_file)) {
      const std::string text = test_support::read_file(unit_file);
      EXPECT_NE(text.find("\nEnvironmentFile=" + (host.config_dir / "agent.env").string() + "\n"), std::string::npos);
      EXPECT_NE(text.find("\nExecStart=" + std::filesystem::canonical(ZARN_AGENT_PATH).string() + " start\n"), std::string::npos);
    }
  }
}

// A password in a control-plane URL reaches no output of the agent or its commands. Enrolment
// refuses a URL that libcurl, which makes every request, would refuse (a password holding "/",
// "#", "?" or a blank), without showing it; every other output shows the URL masked. The marked
// part of each password is looked for in what each command prints and in the files an
// operator hands on (the status file, readable by all users, and the support bundle).
TEST(OperatorCommands, PasswordsInControlPlaneUrlsReachNoOutput) {
  const struct {
    std::string url;
    std::string mark;
    bool enrols;
  } cases[] = {
      {"https://ops:StatusPw9@127.0.0.1:1", "Pw9", true},
      {"https://ops:Pa/SsZq7Tail@cp.example.com", "Zq7", false},
      {"https://ops:Pa#Ss?Zq7 Tail@cp.example.com", "Zq7", false},
  };
  for (const auto& c : cases) {
    OperatorHost host;
    std::vector<std::pair<std::string, std::string>> outputs;
    const auto enrolled = host.run({"enroll", "--api-base-url", c.url});
    EXPECT_EQ(enrolled.exit_code, c.enrols ? 0 : 1) << c.url << "\n" << enrolled.err;
    outputs.emplace_back("enroll", enrolled.out + enrolled.err);

    // The configuration as an operator may have written it by hand.
    test_support::write_file(host.config_dir / "agent.env", "ZARN_API_BASE_URL='" + c.url +
                                                                 "'\nZARN_LLAMA_CLI_PATH=/bin/true\n"
                                                                 "ZARN_LLAMA_TOKENIZE_PATH=/bin/true\n");
    const auto run = host.run({"run"});
    EXPECT_EQ(run.exit_code, 1) << c.url;
    outputs.emplace_back("run", run.out + run.err);
    const auto bundle = host.home / "bundle.tar";
    const std::vector<std::vector<std::string>> commands = {
        {"doctor"}, {"doctor", "--json"}, {"support-bundle", "--output", bundle.string()}};
    for (const auto& command : commands) {
      const auto result = host.run(command);
      outputs.emplace_back(command.back(), result.out + result.err);
    }
    outputs.emplace_back("status file", test_support::read_file(host.config_dir / "session.status.json"));
    outputs.emplace_back("support bundle", test_support::read_file(bundle));
    for (const auto& [where, text] : outputs) {
      EXPECT_EQ(text.find(c.mark), std::string::npos) << where << " shows the password of " << c.url << ":\n" << text;
    }
  }
}

}  // namespace
}  // namespace zarn::commands
