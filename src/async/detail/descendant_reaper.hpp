#pragma once
// The small process that a contained command runs under (Command::contain_descendants). Killing
// a child's process group misses whatever left the group (a daemon that called setsid), and
// such a process can outlive the command holding its pipes. So the agent forks a process of its
// own that becomes a child subreaper, starts the program, and once the program has ended, or
// the agent has closed the lifeline pipe (a kill, or the agent's own end), kills every process
// the program left: each one is either still in the program's group or, once its parent is
// gone, a child of the reaper. The reaper then ends as the program did. Only the reaper is a
// subreaper, so the agent's other children are reaped as before.
//
// Runs in a child forked from the agent: async-signal-safe calls only, no allocation.

#include <sys/types.h>

namespace zarn::async::detail {

// Turns the calling process into the reaper: a child subreaper with SIGCHLD taken through a
// descriptor instead of a handler. Returns that descriptor, or -1 with errno set.
int become_descendant_reaper() noexcept;

// Waits for `program` (started by the reaper, in a process group of its own) to end or for
// `lifeline` to close, kills everything the program left, reaps it all, and ends the reaper:
// with the program's own exit code or signal, or by SIGKILL when the lifeline ended it.
// `child_signals` is what become_descendant_reaper returned.
[[noreturn]] void reap_descendants(pid_t program, int lifeline, int child_signals) noexcept;

}  // namespace zarn::async::detail
