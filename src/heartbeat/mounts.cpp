/*
 * Works out the size and free space of the disk under a path. The mount table is split into
 * entries, the path is made absolute and matched against their mount points, and statvfs then
 * measures the winning one. Every step that cannot give a sound answer returns an empty capacity
 * instead of throwing, so a caller sees both numbers or neither. The file system type is checked
 * before statvfs because that call is the one that can block.
 */
#include "src/heartbeat/mounts.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "src/heartbeat/proc_text.hpp"

namespace zarn::heartbeat {
namespace {

// Compared for equality with the type field of the mount table, so each variant needs its own
// entry: "nfs" does not cover "nfs4".
constexpr std::array<std::string_view, 10> kNetworkFileSystems{
    "nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "afs", "ceph", "glusterfs", "fuse.sshfs"};

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// The kernel writes space, tab, line feed and backslash in mount fields as "\ooo".
std::string decode_octal_escapes(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    // The bound on i + 3 keeps the three digit reads inside the field; a backslash without three
    // octal digits after it is copied unchanged. For "\040" the digits give (0 << 6) | (4 << 3) |
    // 0 = 32, a space.
    if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
        is_octal(field[i + 3])) {
      out.push_back(static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

// The non-empty components of a lexically normal path ("/a//b/" gives "/", "a", "b").
std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> parts;
  for (const auto& part : path.lexically_normal()) {
    // A trailing slash yields an empty last component, which would keep the mount point "/a/" from
    // matching "/a/b".
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

}  // namespace

std::vector<MountEntry> parse_mounts(std::string_view text) {
  std::vector<MountEntry> mounts;
  for (const std::string_view line : proc_text::split_lines(text)) {
    const auto fields = proc_text::split_fields(line);
    if (fields.size() < 3) continue;
    mounts.push_back({.device = decode_octal_escapes(fields[0]),
                      .mount_point = decode_octal_escapes(fields[1]),
                      .fs_type = std::string(fields[2])});
  }
  return mounts;
}

const MountEntry* find_mount_for(const std::vector<MountEntry>& mounts, const std::filesystem::path& path) {
  const auto target = components(path);
  if (target.empty() || !path.is_absolute()) return nullptr;
  const MountEntry* best = nullptr;
  std::size_t best_length = 0;
  for (const MountEntry& mount : mounts) {
    const std::filesystem::path mount_point(mount.mount_point);
    if (!mount_point.is_absolute()) continue;
    const auto prefix = components(mount_point);
    // Whole components are compared, so "/data" holds "/data/x" but not "/database". The size test
    // comes first because std::equal reads as many target components as the prefix has. The root
    // mount has the single component "/" and so matches every absolute path.
    if (prefix.size() > target.size() || !std::equal(prefix.begin(), prefix.end(), target.begin())) continue;
    // With >= a later entry of equal length replaces the earlier one, as a mount placed over
    // another hides it.
    if (best == nullptr || prefix.size() >= best_length) {
      best = &mount;
      best_length = prefix.size();
    }
  }
  return best;
}

DiskCapacity disk_capacity_for(const std::filesystem::path& path, std::string_view mounts_text) {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return {};
  const auto mounts = parse_mounts(mounts_text);
  const MountEntry* mount = find_mount_for(mounts, absolute);
  if (mount == nullptr ||
      std::find(kNetworkFileSystems.begin(), kNetworkFileSystems.end(), mount->fs_type) != kNetworkFileSystems.end()) {
    return {};
  }
  struct statvfs stats {};
  // Measures the mount point and not the path itself, so a path that does not exist yet still gets
  // an answer.
  if (::statvfs(mount->mount_point.c_str(), &stats) != 0) return {};
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  // Block counts are in units of f_frsize. A product that does not fit 64 bits gives no values
  // rather than a wrapped, much too small number.
  if (__builtin_mul_overflow(std::uint64_t{stats.f_blocks}, std::uint64_t{stats.f_frsize}, &total) ||
      __builtin_mul_overflow(std::uint64_t{stats.f_bavail}, std::uint64_t{stats.f_frsize}, &available)) {
    return {};
  }
  return {.total_bytes = total, .available_bytes = available};
}

DiskCapacity disk_capacity_for(const std::filesystem::path& path) {
  // A table that cannot be read counts as an empty one: no mount matches and neither value is set.
  return disk_capacity_for(path, proc_text::read_file("/proc/self/mounts").value_or(""));
}

}  // namespace zarn::heartbeat
