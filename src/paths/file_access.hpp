#pragma once
// Reading small files whole and making them private: the steps every loader of the agent's own
// files (agent.env, session, installation id, enrollment key) shares.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace zarn::paths {

// Whether something is at `path` whose metadata can be read (links followed). A dangling
// link or an unsearchable directory counts as nothing there.
bool metadata_readable(const std::filesystem::path& path);

// The whole file, read to its end: files under /proc report a size of 0. Throws
// std::system_error (the system's text, such as "Is a directory"); the caller names the file.
std::string read_file(const std::filesystem::path& path);

// read_file, or none when nothing is at `path` (a dangling link included). Other failures
// throw as read_file does.
std::optional<std::string> read_file_if_present(const std::filesystem::path& path);

// The most an agent file (session, enrollment key, installation id, agent.env) may hold.
inline constexpr std::size_t kAgentFileLimit = 1024 * 1024;

// One of the agent's own small files, whole, as UTF-8 text. Only a regular file (links
// followed) of at most kAgentFileLimit bytes is read: a FIFO would block the reader forever and
// a link to a device could be read without end. Throws `Error` "not a regular file", "larger
// than 1 MiB" or "stream did not contain valid UTF-8", or std::system_error with the system's
// text; the caller names the file.
std::string read_agent_file(const std::filesystem::path& path);

// Mode 0600 on the file (links followed). Throws `Error` "failed to restrict permissions on
// {path}" over the system's text.
void restrict_file_owner_only(const std::filesystem::path& path);

}  // namespace zarn::paths
