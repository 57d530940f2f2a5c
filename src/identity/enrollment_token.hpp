#pragma once
// The enrollment token: an optional secret the operator gives the node for its registration,
// through the environment or the agent environment file. Looked up afresh for every
// registration; never stored or logged here.

#include <optional>
#include <string>

#include "src/config/environment.hpp"

namespace zarn::identity {

// ZARN_NODE_ENROLLMENT_TOKEN, or only when that is unset (or not UTF-8) ZARN_ENROLLMENT_TOKEN,
// trimmed; when the variable taken is blank, the agent environment file (ZARN_AGENT_ENV_FILE,
// else agent.env in the configuration directory) under the same two keys. None when nothing
// gives one. Throws the file reader's error when the file is there but does not read.
std::optional<std::string> resolve_agent_enrollment_token(const config::Environment& env = config::Environment::process());

}  // namespace zarn::identity
