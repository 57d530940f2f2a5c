#pragma once
// What the capability descriptor learns from the host itself: how many processors the agent
// may use and how much disk space is free where Rust audits would run.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zarn::config {

// Processors this process may run on: the CPU affinity mask, lowered by a cgroup CPU quota
// (v2 cpu.max or v1 cfs quota, the tightest along the hierarchy, read once a minute at most).
// None when unknown.
std::optional<unsigned> available_cpu_count();

// The mount point that holds `directory`: the longest one that is a leading part of it,
// component by component (the first listed wins a tie). None for a relative directory.
std::optional<std::filesystem::path> mount_point_for(const std::filesystem::path& directory,
                                                     const std::vector<std::filesystem::path>& mounts);

// `mount_point_for` in the host's mount table. The table, and each answer found in it, is kept
// until a mount or an unmount. Thread-safe.
std::optional<std::filesystem::path> mount_point_holding(const std::filesystem::path& directory);

// Bytes available to unprivileged users on the file system mounted at `mount_point`.
std::optional<std::uint64_t> available_bytes(const std::filesystem::path& mount_point);

}  // namespace zarn::config
