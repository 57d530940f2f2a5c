#pragma once
// The audit's path policy: which relative paths may enter or leave the sandbox (archive entries,
// files staged into the repair patch, files a diff edits, hashed dependency files), and how the
// quoted names of a diff are read. Pure functions over text; nothing here touches the disk.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarn::rust_audit {

// `path` as a safe relative path, "/"-separated: "." components and repeated or trailing "/"
// dropped. Throws Error "repo archive contains a non-UTF-8 path" (a component that is not
// UTF-8), "repo archive contains unsafe path {path}" (a leading "/", a ".." component or a NUL
// byte, which no file name can hold) or "repo archive contains empty path".
std::string sanitize_rust_archive_path(std::string_view path);

// False for paths with a component that names build output, caches, version control or the
// sandbox's homes (".git", "target", ".cargo", "node_modules", ...) or that git takes for ".git"
// and refuses to track ("git~1", ".git.", ".git::$DATA" and the like), and for secrets and the
// sandbox's patch files by file name (".env", ".env.*", "id_rsa", "*.pem", ".rust-audit.patch",
// ...), compared in ASCII lower case. Also false for a path without any plain name.
bool rust_patch_path_is_allowed(std::string_view path);

// Adds the path one "+++ " header names to `list`: cut at a tab (a time stamp may follow),
// trimmed, unquoted (git's C-style quotes, or else double quotes at both ends removed), without
// a leading "a/" or "b/". "/dev/null", the empty text and paths already in `list` add nothing.
// Only the dependency report's guess at the file an added line belongs to reads a header this
// way; which files a patch changes is read as git reads it (patch_reading.hpp).
void push_rust_patch_path(std::vector<std::string>& list, std::string_view raw);

// A file mode as git reads it from a patch ("new file mode 100644", "index a..b 100644") or prints
// it in its summary: strtoul in base 8, so white space, one sign and any run of octal digits, the
// value cut to 32 bits as git keeps it; what follows the digits does not matter. None when no
// digit comes.
std::optional<std::uint32_t> read_git_mode(std::string_view text);

// Whether git makes something other than a regular file of this mode: a symbolic link (type
// 120000) or a gitlink (160000, which git also makes of a mode that names neither a file nor a
// directory).
bool git_mode_makes_link(std::uint32_t mode);

// A quoted name at the start of `text` ('"', then characters and git's escapes \a \b \t \n \v
// \f \r \" \\ and three octal digits, then '"'): its unquoted bytes and the length it took.
// None when `text` does not start with a well-formed quoted name.
std::optional<std::pair<std::string, std::size_t>> parse_c_quoted(std::string_view text);

}  // namespace zarn::rust_audit
