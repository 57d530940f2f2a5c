#pragma once
// The installation id (names this installation of the agent on this machine, stable across
// restarts) and the wallet address the node is paid to.

#include <optional>
#include <string>
#include <string_view>

#include "src/config/cli.hpp"

namespace zarn::identity {

// The trimmed text of the installation id file when it holds any; otherwise the stored
// session's node id, or else a new random UUID, written to the file (ordinary mode, no line
// end) and returned. Any non-blank text is accepted as it stands: ids are not checked.
// Throws "failed to read installation id file {path}", the session file's load errors or the
// atomic write's errors; nothing is written when reading fails.
std::string resolve_installation_id(const config::Cli& cli);

// The configured wallet address trimmed, or "local:" and the trimmed installation id when
// none is configured: a local metering identity.
std::string effective_wallet_address(const config::Cli& cli, std::string_view installation_id);

// The configured wallet address trimmed; none when blank.
std::optional<std::string> configured_wallet_address(const config::Cli& cli);

}  // namespace zarn::identity
