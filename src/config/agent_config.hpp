#pragma once
// Building the agent configuration from a command's arguments: option list, parse, then the
// agent environment file. Every command that needs a `Cli` goes through here.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/config/cli.hpp"
#include "src/config/option_parser.hpp"

namespace zarn::config {

// For a subcommand's hand-written flags. When args[i] is `flag` (the value is the next
// argument, invalid UTF-8 replaced) or a UTF-8 `flag=value`: returns the value and moves `i`
// to the last argument used. Throws `Error(missing_message)` when `flag` is the last argument.
// None, with `i` unchanged, for any other argument.
std::optional<std::string> take_flag_value(const ArgList& args, std::size_t& i, std::string_view flag,
                                           std::string_view missing_message);

// The arguments after `index` without "--agent-env-file <path>" / "--agent-env-file=<path>"
// (the last one given wins over `agent_env_file`, "~" expanded), parsed as agent options.
// Throws `Error("--agent-env-file requires a path")`, the file's read error, or `CliExit`.
Cli parse_agent_config_for_subcommand(const ArgList& args, std::size_t index,
                                      std::optional<std::filesystem::path> agent_env_file);

// Parses args[0], then `rest`, then `extra` as agent options and layers the agent environment
// file under them. Throws `CliExit` or the file's read `Error`.
Cli parse_agent_config_from_args(const ArgList& args, ArgList rest,
                                 const std::optional<std::filesystem::path>& agent_env_file, const ArgList& extra);

}  // namespace zarn::config
