#pragma once
// Failures of file-system calls, reported as `Error` with the operation's context message
// over the operating system's own text ("failed to stat /x: No such file or directory").

#include <string>
#include <system_error>

namespace zarn::paths {

[[noreturn]] void throw_os_error(std::string context, std::error_code code);
// The same for the current errno.
[[noreturn]] void throw_errno(std::string context);

}  // namespace zarn::paths
