#pragma once
// A private home for the operator-command tests: HOME points into a temporary directory, the
// variables that would reach this machine's own agent set-up (its agent.env, automatic
// llama.cpp installation, an update key) are cleared, and the agent configuration is parsed as
// the commands parse it. Optionally a stand-in systemctl that logs its calls comes first on PATH.

#include <cstdlib>
#include <string>
#include <vector>

#include "src/config/agent_config.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::commands {

struct CommandsRig {
  test_support::TempDir dir;
  const std::filesystem::path home = dir / "home";
  test_support::ScopedEnv home_env{"HOME", home.string()};
  test_support::ScopedEnv env_file{"ZARN_AGENT_ENV_FILE", std::nullopt};
  test_support::ScopedEnv auto_setup{"ZARN_AUTO_SETUP_LLAMA", std::nullopt};
  test_support::ScopedEnv setup{"ZARN_SETUP_LLAMA", std::nullopt};
  test_support::ScopedEnv token{"ZARN_NODE_ENROLLMENT_TOKEN", std::nullopt};
  test_support::ScopedEnv update_key{"ZARN_UPDATE_PUBLIC_KEY", std::nullopt};
  test_support::ScopedEnv no_audit{"ZARN_RUST_AUDIT_ENABLED", "false"};
  const std::filesystem::path config_dir = home / ".config" / "zarn-agent";

  // The configuration a command builds from `options`, with agent.env defaults from
  // `agent_env_file` (else the default path under HOME).
  config::Cli cli(const std::vector<std::string>& options = {},
                  const std::optional<std::filesystem::path>& agent_env_file = std::nullopt) const {
    return config::parse_agent_config_from_args({"zarn-agent"}, options, agent_env_file, {});
  }
};

// A stand-in systemctl first on PATH: every call appends its arguments as one line to the log;
// the verbs in `failing` exit with status 3.
struct StandInSystemctl {
  explicit StandInSystemctl(const test_support::TempDir& dir, const std::string& failing = "")
      : log(dir / "systemctl.log"),
        path_env("PATH", std::string(ZARN_FIXTURES_DIR) + "/systemctl:" + std::getenv("PATH")),
        log_env("ZARN_TEST_SYSTEMCTL_LOG", log.string()),
        fail_env("ZARN_TEST_SYSTEMCTL_FAIL", failing) {}

  // The calls so far, one argument list per line.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    if (!std::filesystem::exists(log)) return lines;
    const std::string text = test_support::read_file(log);
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

  std::filesystem::path log;
  test_support::ScopedEnv path_env;
  test_support::ScopedEnv log_env;
  test_support::ScopedEnv fail_env;
};

}  // namespace zarn::commands
