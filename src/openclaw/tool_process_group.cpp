#include "src/openclaw/tool_process_group.hpp"

#include <fmt/format.h>

#include "src/config/process.hpp"

namespace zarn::openclaw {

// The stop marker is written before the group file is read, and the group file before the
// marker is read, so a command and a stop that race see each other at least one way round.
std::string openclaw_grouped_command(std::string_view command, std::string_view group_file) {
  return fmt::format(
      "group_file={}; run=setsid; command -v setsid >/dev/null 2>&1 || run=; "
      "$run /bin/sh -c 'printf \"%s\\n\" \"$$\" > \"$1\"; if [ -e \"$1.stop\" ]; then exit 137; fi; "
      "exec /bin/sh -lc \"$2\"' openclaw-tool \"$group_file\" {} & wait $!; status=$?; "
      "rm -f \"$group_file\" \"$group_file.stop\"; exit $status",
      config::shell_quote(group_file), config::shell_quote(command));
}

std::string openclaw_group_kill_command(std::string_view group_file) {
  return fmt::format(
      "group_file={}; : > \"$group_file.stop\"; if [ -s \"$group_file\" ]; then group=$(cat \"$group_file\"); "
      "kill -s KILL -- \"-$group\" 2>/dev/null || kill -s KILL \"$group\" 2>/dev/null; fi; true",
      config::shell_quote(group_file));
}

}  // namespace zarn::openclaw
