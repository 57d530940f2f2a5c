// enroll and install: the node's identity and agent.env, prepared without the control plane.

#include <cstdio>

#include <fmt/format.h>

#include "src/commands/agent_env_writer.hpp"
#include "src/commands/commands.hpp"
#include "src/config/agent_env_file.hpp"
#include "src/identity/enrollment_identity.hpp"
#include "src/identity/installation_id.hpp"

namespace zarn::commands {

void run_enrollment_command(const config::Cli& cli, const EnrollmentCommand& command) {
  // The file the operator names, else the default one; ZARN_AGENT_ENV_FILE is deliberately not
  // consulted, so that enrolment writes where the service's unit will look.
  const std::filesystem::path env_path = command.agent_env_file.value_or(config::default_agent_config_dir() / "agent.env");
  // A control-plane URL the agent cannot read is refused now, before anything is written: the
  // operator finds out here rather than from a service that will not start.
  cli.control_plane_base_urls();
  const std::string installation_id = identity::resolve_installation_id(cli);
  const context::EnrollmentIdentity identity = identity::load_or_create_enrollment_identity(cli);
  write_agent_env_file(cli, env_path, command.token, installation_id);

  std::string summary = fmt::format(
      "ZARN agent enrollment prepared.\n"
      "  env file: {}\n"
      "  installation id: {}\n"
      "  enrollment public key: {}\n"
      "  session file: {}\n"
      "  status file: {}\n",
      env_path.string(), installation_id, identity.public_key(), cli.session_path().string(), cli.status_path().string());
  // The token itself is a secret: only the fact that it was saved is shown.
  if (command.token) summary += "  enrollment token: saved\n";
  summary += "Next:\n  zarn-agent doctor\n  zarn-agent service install\n  zarn-agent service start\n";
  std::fwrite(summary.data(), 1, summary.size(), stdout);
}

}  // namespace zarn::commands
