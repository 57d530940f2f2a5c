#include "src/config/layering.hpp"

#include "core/json/utf8.hpp"
#include "src/config/agent_env_file.hpp"
#include "src/config/option_table.hpp"
#include "src/paths/file_access.hpp"

namespace zarn::config {

bool explicit_cli_or_env(const ArgList& args, std::string_view flag, std::string_view variable,
                         const Environment& env) {
  for (const auto& arg : args) {
    if (!json::utf8::is_valid(arg)) continue;
    const std::string_view view = arg;
    if (view == flag || (view.starts_with(flag) && view.substr(flag.size()).starts_with('='))) return true;
  }
  return env.raw(variable).has_value();
}

Cli load_config_file_defaults_from_path(Cli cli, const ArgList& args,
                                        const std::optional<std::filesystem::path>& agent_env_file,
                                        const Environment& env) {
  const std::filesystem::path path = agent_env_file.value_or(agent_env_file_path(env));
  // A file that cannot even be looked at (missing, dangling link, unsearchable directory) is
  // the same as an empty one; a file that exists but does not read is an error.
  if (!paths::metadata_readable(path)) return cli;
  const AgentEnvMap values = read_agent_env_file(path);

  for (const auto& row : option_table()) {
    if (!row.env_file || explicit_cli_or_env(args, row.flag(), row.variable(), env)) continue;
    const auto value = env_file_value(values, row.variable());
    // A value that does not read leaves the option as the parser set it, silently.
    if (value) store_option_value(cli, row, *value, FlagSpelling::Lenient);
  }
  return cli;
}

}  // namespace zarn::config
