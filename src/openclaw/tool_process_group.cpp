#include "src/openclaw/tool_process_group.hpp"

#include <string_view>
#include <utility>

namespace zarn::openclaw {
namespace {

// $1 is the group file, $2 the command. The stop marker is written before the group file is
// read, and the group file before the marker is read, so a command and a stop that race see
// each other at least one way round. The group leader writes its own id, then becomes the
// command's shell. Every process of the command inherits the mark in its environment, also one
// that leaves the group.
constexpr std::string_view kGroupedScript =
    "group_file=$1; OPENCLAW_TOOL_RUN=$group_file; export OPENCLAW_TOOL_RUN; "
    "run=setsid; command -v setsid >/dev/null 2>&1 || run=; "
    "$run /bin/sh -c 'printf \"%s\\n\" \"$$\" > \"$1\"; if [ -e \"$1.stop\" ]; then exit 137; fi; "
    "exec /bin/sh -lc \"$2\"' openclaw-tool \"$group_file\" \"$2\"; status=$?; "
    "rm -f \"$group_file\" \"$group_file.stop\"; exit $status";

// $1 is the group file. After the group, every process whose environment carries the command's
// mark; a pass that killed something is followed by another, for what was forked meanwhile, up
// to five (a process the kernel holds cannot keep the stop going for ever).
constexpr std::string_view kGroupKillScript =
    "group_file=$1; : > \"$group_file.stop\"; if [ -s \"$group_file\" ]; then group=$(cat \"$group_file\"); "
    "kill -s KILL -- \"-$group\" 2>/dev/null || kill -s KILL \"$group\" 2>/dev/null; fi; "
    "mark=\"OPENCLAW_TOOL_RUN=$group_file\"; for pass in 1 2 3 4 5; do killed=; "
    "for environ in /proc/[0-9]*/environ; do "
    "if tr '\\0' '\\n' < \"$environ\" 2>/dev/null | grep -qxF -e \"$mark\"; then "
    "pid=${environ#/proc/}; kill -s KILL \"${pid%/environ}\" 2>/dev/null && killed=1; fi; done; "
    "[ -n \"$killed\" ] || break; done; true";

}  // namespace

std::vector<std::string> openclaw_grouped_command(std::string command, std::string group_file) {
  return {"/bin/sh", "-c", std::string(kGroupedScript), "openclaw-tool", std::move(group_file), std::move(command)};
}

std::vector<std::string> openclaw_group_kill_command(std::string group_file) {
  return {"/bin/sh", "-c", std::string(kGroupKillScript), "openclaw-tool-stop", std::move(group_file)};
}

}  // namespace zarn::openclaw
