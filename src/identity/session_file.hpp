#pragma once
// The session file: the node session on disk, so that a restarted agent can resume it. It
// holds the node secret, so it is owner-only whenever the agent writes or loads it.

#include <filesystem>
#include <optional>

#include "src/context/agent_session.hpp"

namespace zarn::identity {

// None when nothing is at `path` (nothing is created). Otherwise the session, after setting
// the file's mode back to 0600. Throws "failed to read session file {path}", "failed to parse
// session file {path}" (over the reader's error, such as its missing-field error) or "failed
// to restrict permissions on {path}"; the file is left as it was in each case.
std::optional<context::AgentSession> load_session(const std::filesystem::path& path);

// Replaces the file atomically with the session's two keys, mode 0600, flushed to storage.
// Throws the atomic write's error.
void save_session(const std::filesystem::path& path, const context::AgentSession& session);

}  // namespace zarn::identity
