#pragma once
// The mount table (/proc/self/mounts) and the capacity of the disk that holds a path: the
// mount whose mount point is the longest prefix of the path, measured with statvfs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::heartbeat {

struct MountEntry {
  std::string device;
  std::string mount_point;  // octal escapes such as "\040" already decoded
  std::string fs_type;
  bool operator==(const MountEntry&) const = default;
};

// The entries in table order; a line with fewer than three fields is left out.
std::vector<MountEntry> parse_mounts(std::string_view text);

// The entry whose mount point is a prefix of `path`, compared component by component, the
// longest one winning; among equal mount points the later entry, which is the one in effect.
// Null when no mount point is such a prefix (a relative path matches none).
const MountEntry* find_mount_for(const std::vector<MountEntry>& mounts, const std::filesystem::path& path);

// Both values or neither.
struct DiskCapacity {
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint64_t> available_bytes;  // what an unprivileged user may still write
  bool operator==(const DiskCapacity&) const = default;
};

// The capacity of the disk holding `path` (made absolute against the working directory)
// according to the mount table `mounts_text`. Neither value when no mount holds it, when
// statvfs fails, or when the holding mount is a network file system: statvfs on a hard NFS
// or CIFS mount whose server is gone blocks without a time limit, and would stall the heartbeat.
DiskCapacity disk_capacity_for(const std::filesystem::path& path, std::string_view mounts_text);

// The same against the process's own mount table.
DiskCapacity disk_capacity_for(const std::filesystem::path& path);

}  // namespace zarn::heartbeat
