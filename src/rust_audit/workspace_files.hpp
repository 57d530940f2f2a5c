#pragma once
// Files under the sandbox root, reached without following symbolic links: code that a check ran
// may have planted a link anywhere in the work tree, and a link on the way makes these calls
// fail instead of leading out of the tree. Paths are sanitised relative paths ("/"-separated,
// no ".." and no leading "/"). Failures are std::system_error with the system's error; callers
// name the file.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

namespace zarn::rust_audit {

// Creates the missing directories of `relative` under `root` (mode 0777 before the umask).
void create_directories_beneath(const std::filesystem::path& root, std::string_view relative);

// Writes `content` to the regular file `relative` under `root`, replacing it, or creating it with
// `mode` (before the umask); its directory must exist. Anything there but a regular file fails.
void write_file_beneath(const std::filesystem::path& root, std::string_view relative, std::string_view content,
                        mode_t mode = 0666);

// The content of the regular file `relative` under `root`, at most its first `max_bytes`.
std::string read_file_beneath(const std::filesystem::path& root, std::string_view relative,
                              std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// Whether a regular file, not a link to one, is at `relative` under `root`.
bool regular_file_beneath(const std::filesystem::path& root, std::string_view relative);

// Whether anything (a link included) is at "Cargo.lock" under `root`.
bool lockfile_present(const std::filesystem::path& root);

}  // namespace zarn::rust_audit
