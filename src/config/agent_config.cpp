/*
 * Turns a command line into a Cli in two stages: parse_agent_config_for_subcommand pulls out the
 * env file flag with take_flag_value, and parse_agent_config_from_args assembles the remaining
 * options, parses them and applies the env file's defaults. With args {p, c, --agent-env-file, f,
 * --x} and index 1, the options parsed are {p, --x}.
 */
#include "src/config/agent_config.hpp"

#include "core/error/error.hpp"
#include "core/json/utf8.hpp"
#include "src/config/layering.hpp"
#include "src/paths/paths.hpp"

namespace zarn::config {

std::optional<std::string> take_flag_value(const ArgList& args, std::size_t& i, std::string_view flag,
                                           std::string_view missing_message) {
  const std::string_view arg = args[i];
  if (arg == flag) {
    if (i + 1 >= args.size()) throw Error(std::string(missing_message));
    // Moving i here makes the caller's own ++i skip the value.
    return json::utf8::to_valid_lossy(args[++i]);
  }
  // The size test guards the index after it, and the '=' test keeps a longer flag with the same
  // start from matching; "flag=" gives an empty value.
  if (arg.size() > flag.size() && arg.starts_with(flag) && arg[flag.size()] == '=' && json::utf8::is_valid(arg)) {
    return std::string(arg.substr(flag.size() + 1));
  }
  return std::nullopt;
}

Cli parse_agent_config_for_subcommand(const ArgList& args, std::size_t index,
                                      std::optional<std::filesystem::path> agent_env_file) {
  ArgList rest;
  for (std::size_t i = index + 1; i < args.size(); ++i) {
    if (auto path = take_flag_value(args, i, "--agent-env-file", "--agent-env-file requires a path")) {
      agent_env_file = paths::expand_path(*path);
    } else {
      rest.push_back(args[i]);
    }
  }
  return parse_agent_config_from_args(args, std::move(rest), agent_env_file, {});
}

Cli parse_agent_config_from_args(const ArgList& args, ArgList rest,
                                 const std::optional<std::filesystem::path>& agent_env_file, const ArgList& extra) {
  ArgList options;
  options.reserve(1 + rest.size() + extra.size());
  if (!args.empty()) options.push_back(args.front());
  std::move(rest.begin(), rest.end(), std::back_inserter(options));
  options.insert(options.end(), extra.begin(), extra.end());
  return load_config_file_defaults_from_path(parse_cli(options), options, agent_env_file);
}

}  // namespace zarn::config
