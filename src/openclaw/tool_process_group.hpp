#pragma once
// A tool command's own process group inside the container. `podman exec` gives the command no
// group of its own, and ending the local podman client leaves the command running in the
// container, so the command is started through `setsid` (when the image has it) with its group
// id written to a file in the container's /tmp, and with that file's name in the environment
// variable OPENCLAW_TOOL_RUN of every process it starts; a stop then kills that whole group there,
// and each process that left it (a `setsid` daemon, a detached child) by the mark. A process that
// clears its environment before it detaches escapes the mark.
//
// Both return the program and arguments to run in the container: a short fixed script, then the
// values as arguments of their own. A command is never quoted into the script, so it can be as
// long as one argument may be and keeps every byte as written.

#include <string>
#include <vector>

namespace zarn::openclaw {

// Runs `command` as `/bin/sh -lc` would, in a new session, writing the session's group id to
// `group_file` first, and exits with the command's status. The command runs in the foreground
// with the wrapper's standard input and the signal dispositions of a plain shell (a background
// job of a non-interactive shell would ignore SIGINT and SIGQUIT and read /dev/null). A command
// whose stop was asked for before it began (`group_file` + ".stop" exists) does not begin at all.
std::vector<std::string> openclaw_grouped_command(std::string command, std::string group_file);

// Stops the command started with `group_file`: asks a command not yet begun not to begin, kills
// the recorded group (or, without `setsid`, the recorded shell), then every process in the
// container whose environment holds OPENCLAW_TOOL_RUN={group_file}.
std::vector<std::string> openclaw_group_kill_command(std::string group_file);

}  // namespace zarn::openclaw
