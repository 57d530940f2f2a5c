/*
 * Looks for the token in the environment first and in the agent environment file second, and
 * returns the first usable value.
 */
#include "src/identity/enrollment_token.hpp"

#include "core/text/text.hpp"
#include "src/config/agent_env_file.hpp"
#include "src/paths/file_access.hpp"

namespace zarn::identity {

std::optional<std::string> resolve_agent_enrollment_token(const config::Environment& env) {
  auto from_env = env.text("ZARN_NODE_ENROLLMENT_TOKEN");
  // Tests for presence, not content: with the first variable set to " " and the second to "abc",
  // the second is not consulted and the search goes on in the file.
  if (!from_env) from_env = env.text("ZARN_ENROLLMENT_TOKEN");
  if (from_env) {
    const std::string_view token = text::trim(*from_env);
    if (!token.empty()) return std::string(token);
  }

  const std::filesystem::path path = config::agent_env_file_path(env);
  if (!paths::metadata_readable(path)) return std::nullopt;
  const config::AgentEnvMap values = config::read_agent_env_file(path);
  if (auto token = config::env_file_value(values, "ZARN_NODE_ENROLLMENT_TOKEN")) return token;
  return config::env_file_value(values, "ZARN_ENROLLMENT_TOKEN");
}

}  // namespace zarn::identity
