#pragma once
// Whole-file replacement: a reader sees the old content or the new one, never a mix.

#include <filesystem>
#include <string_view>

namespace zarn::paths {

enum class Permissions { Default, OwnerOnly };

// Writes `content` to a fresh temporary file beside `target` (".{name}.{32 hex digits}.tmp") and
// renames it over `target`, creating missing parent directories first. `OwnerOnly` (secret
// files) makes the file mode 0600 whatever the umask or the old file, and also flushes the
// content and the directory entry to storage, so a power loss leaves the old secret or the new
// one, never a truncated file. A failed write removes its temporary file and leaves the old
// target intact. Once the rename is done the save has succeeded: a directory that cannot be
// flushed to storage only gives a warning. The first save of a
// target in a process also removes the temporary files an earlier process left beside it
// (remove_leftover_temporaries). Throws `Error` with the failing step.
// Thread-safe: concurrent writers each use their own temporary file; the last rename wins.
void write_atomic_with_permissions(const std::filesystem::path& target, std::string_view content,
                                   Permissions permissions);

// Removes the temporary files of `target` that a process ended between write and rename left
// behind (they can hold a whole secret); those this process is writing stay. Failures to list
// or remove are ignored: the next start tries again.
// Thread-safe, like write_atomic_with_permissions.
void remove_leftover_temporaries(const std::filesystem::path& target);

}  // namespace zarn::paths
