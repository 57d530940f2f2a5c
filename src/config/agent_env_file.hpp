#pragma once
// The agent environment file `agent.env`: an operator's "KEY=value" settings, keyed by the
// ZARN_ variable names, written by enroll/install and named by the systemd unit. Reading it
// never changes the process environment.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "src/config/environment.hpp"

namespace zarn::config {

using AgentEnvMap = std::map<std::string, std::string, std::less<>>;

// ZARN_AGENT_ENV_FILE with a leading "~" expanded, whatever its value; none when unset.
std::optional<std::filesystem::path> agent_env_path_from_env(const Environment& env = Environment::process());

// The agent's configuration directory: the directory of the default session path.
std::filesystem::path default_agent_config_dir();

// Where the agent environment file is looked for unless a caller names one:
// ZARN_AGENT_ENV_FILE, else agent.env in the configuration directory.
std::filesystem::path agent_env_file_path(const Environment& env = Environment::process());

// Reads the whole file afresh: blank and "#" lines skipped, an optional "export " prefix, the
// key and value trimmed around the first "=", one pair of matching outer quotes removed (with
// '\'' read as ' inside single quotes), terminal control sequences and control characters
// other than tab removed from the value, a later key replacing an earlier one. Throws `Error`
// ("failed to read agent env file {}" over the system's text, or "invalid agent env line {} in
// {}: ..." for the first malformed line); never returns a partial map.
AgentEnvMap read_agent_env_file(const std::filesystem::path& path);

// A value as the reader takes it from after the "=" (already trimmed): one pair of matching
// outer quotes removed, with '\'' read as ' inside single quotes.
std::string unquote_agent_env_value(std::string_view value);

// The value stored under `key`, trimmed, with a leading "$HOME", "${HOME}" or "~" expanded
// from HOME; none when the key is absent or its value is empty.
std::optional<std::string> env_file_value(const AgentEnvMap& map, std::string_view key);

}  // namespace zarn::config
