/*
 * Keeps the node session on disk as JSON: loading reads and parses before it touches the file's
 * mode, and saving replaces the whole file through the atomic write.
 */
#include "src/identity/session_file.hpp"

#include <fmt/format.h>

#include "core/error/error.hpp"
#include "src/paths/atomic_write.hpp"
#include "src/paths/file_access.hpp"

namespace zarn::identity {

using context::AgentSession;

std::optional<AgentSession> load_session(const std::filesystem::path& path) {
  if (!paths::metadata_readable(path)) return std::nullopt;
  const std::string text =
      with_context(fmt::format("failed to read session file {}", path.string()), [&] { return paths::read_agent_file(path); });
  AgentSession session = with_context(fmt::format("failed to parse session file {}", path.string()),
                                      [&] { return wire::from_json<AgentSession>(text); });
  // Comes last so that an unreadable or malformed file keeps its mode; if it fails, the load fails
  // too, although the session was parsed.
  paths::restrict_file_owner_only(path);
  return session;
}

void save_session(const std::filesystem::path& path, const AgentSession& session) {
  paths::write_atomic_with_permissions(path, wire::to_json_pretty(session), paths::Permissions::OwnerOnly);
}

}  // namespace zarn::identity
