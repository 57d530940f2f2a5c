#pragma once
// Whole-file replacement: a reader sees the old content or the new one, never a mix.

#include <filesystem>
#include <string_view>

namespace zarn::paths {

enum class Permissions { Default, OwnerOnly };

// Writes `content` to a fresh temporary file beside `target` (".{name}.{uuid}.tmp") and renames
// it over `target`, creating missing parent directories first. `OwnerOnly` (secret files) makes
// the file mode 0600 whatever the umask or the old file, and also flushes the content and the
// directory entry to storage, so a power loss leaves the old secret or the new one, never a
// truncated file. A failed write removes its temporary file; the old target stays intact,
// except when only the final permission change fails. Throws `Error` with the failing step.
// Thread-safe: concurrent writers each use their own temporary file; the last rename wins.
void write_atomic_with_permissions(const std::filesystem::path& target, std::string_view content,
                                   Permissions permissions);

}  // namespace zarn::paths
