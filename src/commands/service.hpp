#pragma once
// The agent's systemd user service `zarn-agent.service`: its unit file, the `systemctl --user`
// calls behind `service`, `install` and `enroll --start`, and the status capture that the
// support bundle stores.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zarn::commands {

inline constexpr std::string_view kServiceUnit = "zarn-agent.service";

// HOME ("." when unset) joined with ".config/systemd/user/zarn-agent.service".
std::filesystem::path unit_file_path();

// The unit that runs `executable start` with `agent_env_file` as its environment file. Paths
// with nothing special to systemd stand as they are. Otherwise every "%" is doubled (systemd
// expands specifiers in both settings), and an ExecStart path holding white space, a quote, a
// backslash, "%" or "$" is double-quoted with \ and " escaped and "$" doubled, so systemd runs
// that very file. Throws `Error` for a path holding a line break, which would end the setting.
std::string unit_file_text(const std::filesystem::path& agent_env_file, const std::filesystem::path& executable);

// Runs `systemctl` with `args` on the operator's terminal and waits. Throws `Error` "failed to
// run systemctl" over the system's text, or "systemctl {args} failed with {exit status}".
void run_service_program(const std::vector<std::string>& args);

// `systemctl --user status --no-pager zarn-agent.service` with its output captured, as a JSON
// object: `program`, `args`, `success`, and `status` (null after a signal), `stdout`, `stderr`
// when it ran, or `error` when it could not start. Never fails. Blocking.
nlohmann::json capture_service_status();

}  // namespace zarn::commands
