/*
 * Turns a base64 tar archive into files below a root directory. The text is decoded in full first,
 * then a reader hands out one entry at a time, and each entry is checked and written before the
 * next is read. The entry count and the running total of file sizes live in the unpacking loop and
 * span the whole archive. A refusal is an exception, so entries before the refused one are already
 * on disk when the caller sees it.
 */
#include "src/rust_audit/archive_intake.hpp"

#include <fmt/format.h>

#include <limits>
#include <vector>

#include "core/encoding/base64.hpp"
#include "core/error/error.hpp"
#include "core/types/saturating.hpp"
#include "src/paths/paths.hpp"
#include "src/rust_audit/patch_paths.hpp"
#include "src/rust_audit/tar_reader.hpp"
#include "src/rust_audit/workspace_files.hpp"

namespace zarn::rust_audit {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kDefaultMaxEntries = 20000;
constexpr std::uint64_t kDefaultMaxExpandedBytes = 536870912;

void unpack_entry(const TarEntry& entry, const fs::path& root, ArchiveLimits limits, std::uint64_t& total) {
  const bool directory = entry.type == '5';
  // Tar marks a regular file with '0' or, in the old format, with a NUL byte; links, devices and
  // other types end the unpacking here.
  if (!directory && entry.type != '0' && entry.type != '\0') {
    throw Error("repo archive contains unsupported entry type " + tar_entry_type_name(entry.type));
  }
  // The order matters: the policy and the component check both judge the sanitised path, which is
  // also the one written, so no later step goes back to the archive's raw name.
  const std::string path = sanitize_rust_archive_path(entry.path);
  if (!rust_patch_path_is_allowed(path)) throw Error("repo archive contains disallowed path " + path);
  const fs::path target = root / path;
  if (!paths::starts_with_components(target, root)) throw Error("repo archive entry escapes sandbox: " + path);
  if (directory) {
    with_context("create archive directory " + target.string(), [&] { create_directories_beneath(root, path); });
    return;
  }
  // Saturating, because a wrapped sum could fall back below the limit. With a limit of 100, files
  // of 60 and 50 bytes give 110, and the second is refused before it is written. Directories
  // returned above and add nothing.
  total = saturating_add(total, entry.size);
  if (total > limits.max_expanded_bytes) {
    throw Error(fmt::format("repo archive expands beyond configured limit of {} bytes", limits.max_expanded_bytes));
  }
  // An archive may list a file without an entry for its directory, so the parent is created here;
  // a path with no slash lies directly in the root.
  if (const auto slash = path.rfind('/'); slash != std::string::npos) {
    const std::string parent = path.substr(0, slash);
    with_context("create archive parent " + (root / parent).string(),
                 [&] { create_directories_beneath(root, parent); });
  }
  // Only whether the file is executable is taken over from the archive.
  const mode_t mode = (entry.mode & 0100) != 0 ? 0777 : 0666;
  with_context("unpack archive file " + target.string(),
               [&] { write_file_beneath(root, path, entry.content, mode); });
}

}  // namespace

std::uint64_t rust_audit_max_archive_entries(const config::Environment& env) {
  return config::parse_optional_env_u64("ZARN_RUST_AUDIT_MAX_ARCHIVE_ENTRIES", env).value_or(kDefaultMaxEntries);
}

std::uint64_t rust_audit_max_expanded_archive_bytes(const config::Environment& env) {
  return config::parse_optional_env_u64("ZARN_RUST_AUDIT_MAX_EXPANDED_ARCHIVE_BYTES", env)
      .value_or(kDefaultMaxExpandedBytes);
}

void unpack_rust_audit_tar(std::string_view archive, const fs::path& root, ArchiveLimits limits) {
  TarReader reader(archive);
  std::uint64_t entries = 0;
  std::uint64_t total = 0;
  for (;;) {
    const std::optional<TarEntry> entry = with_context("read Rust audit tar entry", [&] { return reader.next(); });
    if (!entry) return;
    // Directories count as well. With a limit of 2 the third entry throws before anything of it is
    // unpacked.
    if (++entries > limits.max_entries) {
      throw Error(fmt::format("repo archive contains more than {} entries", limits.max_entries));
    }
    unpack_entry(*entry, root, limits, total);
  }
}

void unpack_rust_audit_archive(std::string_view archive_base64, const fs::path& root, const config::Environment& env) {
  try {
    const std::vector<std::uint8_t> bytes =
        with_context("repo archive was not valid base64", [&] { return encoding::decode_base64(archive_base64); });
    const ArchiveLimits limits{rust_audit_max_archive_entries(env), rust_audit_max_expanded_archive_bytes(env)};
    // Only a view: `bytes` must stay alive until the unpacking has returned.
    const std::string_view archive(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    unpack_rust_audit_tar(archive, root, limits);
  } catch (const std::exception& e) {
    throw Error("repo archive could not be unpacked: " + format_error_chain(e));
  }
}

}  // namespace zarn::rust_audit
