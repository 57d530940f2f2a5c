#pragma once
// Layering of the agent environment file under the parsed options: precedence is flag, then
// variable, then agent.env (for the options the table marks), then the built-in default.

#include <filesystem>
#include <optional>
#include <string_view>

#include "src/config/cli.hpp"
#include "src/config/environment.hpp"
#include "src/config/option_parser.hpp"

namespace zarn::config {

// Whether the option was given on the command line (as `flag` or `flag=...`, wherever it
// stands in `args`) or through `variable` (set to anything, even empty or not UTF-8).
bool explicit_cli_or_env(const ArgList& args, std::string_view flag, std::string_view variable,
                         const Environment& env = Environment::process());

// Fills the options the agent environment file may supply and that were not given explicitly
// from the file at `agent_env_file`, else ZARN_AGENT_ENV_FILE, else the default location. A
// missing file changes nothing; values that do not read as the option's type are ignored.
// Throws the file's read `Error` (also when every option was given explicitly).
Cli load_config_file_defaults_from_path(Cli cli, const ArgList& args,
                                        const std::optional<std::filesystem::path>& agent_env_file,
                                        const Environment& env = Environment::process());

}  // namespace zarn::config
