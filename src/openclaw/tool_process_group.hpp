#pragma once
// A tool command's own process group inside the container. `podman exec` gives the command no
// group of its own, and ending the local podman client leaves the command running in the
// container, so the command is started through `setsid` (when the image has it) with its group
// id written to a file in the container's /tmp; a stop then kills that whole group there.

#include <string>
#include <string_view>

namespace zarn::openclaw {

// The shell text that runs `command` with /bin/sh -lc in a new session, writing the session's
// group id to `group_file` first, and exits with the command's status. A command whose stop was
// asked for before it began (`group_file` + ".stop" exists) does not begin at all.
std::string openclaw_grouped_command(std::string_view command, std::string_view group_file);

// The shell text that stops the command started with `group_file`: it asks a command not yet
// begun not to begin, then kills the recorded group (or, without `setsid`, the recorded shell).
std::string openclaw_group_kill_command(std::string_view group_file);

}  // namespace zarn::openclaw
