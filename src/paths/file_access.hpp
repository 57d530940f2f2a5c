#pragma once
// Reading small files whole and making them private: the steps every loader of the agent's own
// files (agent.env, session, installation id, enrollment key) shares.

#include <filesystem>
#include <string>

namespace zarn::paths {

// Whether something is at `path` whose metadata can be read (links followed). A dangling
// link or an unsearchable directory counts as nothing there.
bool metadata_readable(const std::filesystem::path& path);

// The whole file as UTF-8 text. Throws std::system_error (the system's text, such as "Is a
// directory") or `Error` "stream did not contain valid UTF-8"; the caller names the file.
std::string read_text_file(const std::filesystem::path& path);

// Mode 0600 on the file (links followed). Throws `Error` "failed to restrict permissions on
// {path}" over the system's text.
void restrict_file_owner_only(const std::filesystem::path& path);

}  // namespace zarn::paths
