#pragma once
// Writing the agent environment file `agent.env` that enroll, install and `service install`
// leave for the agent and its systemd unit: a comment line and one KEY=value line per setting,
// each value quoted so that the agent's reader (src/config/agent_env_file.hpp) and systemd's
// EnvironmentFile both read back exactly the value written.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/config/cli.hpp"

namespace zarn::commands {

// The value bare when it is empty or made only of ASCII letters, digits and , - . / : _;
// otherwise in single quotes, each ' inside written as '\''.
std::string quote_env_value(std::string_view value);

// "KEY=value" with the value quoted as above. Throws `Error` naming the key when the value
// holds a line feed, a carriage return or NUL, which would end the line and let the rest of
// the value stand as a setting of its own.
std::string env_line(std::string_view key, std::string_view value);

// Replaces the file at `path` (owner-only: it may hold the enrollment token) with the settings
// of `cli`, after creating the file's directory, the model cache root and the session file's
// directory. The token is `token` or, when none is given, the one the old file holds; the wallet
// address is the configured one, else the old file's, else "local:" and the installation id.
// An old file that does not read counts as empty. Throws `Error` with the failing step; a
// refused value stops the write before anything of the file changes.
void write_agent_env_file(const config::Cli& cli, const std::filesystem::path& path,
                          const std::optional<std::string>& token, std::string_view installation_id);

// Creates `directory` with its missing ancestors; "failed to create {directory}" (or `context`
// when given) over the system's text. Nothing for an empty path (the working directory).
void create_directory_all(const std::filesystem::path& directory, std::optional<std::string> context = std::nullopt);

}  // namespace zarn::commands
