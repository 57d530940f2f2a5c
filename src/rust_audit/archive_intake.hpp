#pragma once
// The repository under audit arrives as a base64 tar archive and is unpacked into the sandbox
// under limits: a number of entries, a total of file sizes (the sizes that frame the entries,
// pax and GNU base-256 sizes included, checked before anything of a file is written), plain
// files and directories only, every path sanitised and allowed by the path policy. The first
// violation refuses the whole archive. Files are written without following links, and only
// their execute permission is taken from the archive (never set-user-id, set-group-id or sticky).

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "src/config/environment.hpp"

namespace zarn::rust_audit {

struct ArchiveLimits {
  std::uint64_t max_entries;
  std::uint64_t max_expanded_bytes;
};

// `ZARN_RUST_AUDIT_MAX_ARCHIVE_ENTRIES` (default 20000) and
// `ZARN_RUST_AUDIT_MAX_EXPANDED_ARCHIVE_BYTES` (default 536870912), trimmed, read as positive
// decimal numbers; anything else gives the default.
std::uint64_t rust_audit_max_archive_entries(const config::Environment& env = config::Environment::process());
std::uint64_t rust_audit_max_expanded_archive_bytes(const config::Environment& env = config::Environment::process());

// Decodes the base64 text (canonical padding, no white space) and unpacks it into the sandbox
// whose root is `root`, with the limits of the environment. Throws Error "repo archive could not
// be unpacked: {causes}". Blocking: run it through RustAuditSandbox::off_thread.
void unpack_rust_audit_archive(std::string_view archive_base64, const std::filesystem::path& root,
                               const config::Environment& env = config::Environment::process());

// The unpacking itself, for archive bytes and a root directory. Throws Error with the cause of
// the refusal ("repo archive contains unsupported entry type Symlink", ...).
void unpack_rust_audit_tar(std::string_view archive, const std::filesystem::path& root, ArchiveLimits limits);

}  // namespace zarn::rust_audit
