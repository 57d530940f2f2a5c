#pragma once
// The size and free space of the disk that holds a directory (the model cache root): the
// mounted file system whose mount point is the longest leading part of the directory.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace zarn::telemetry {

// Both values or neither.
struct DiskCapacity {
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint64_t> available_bytes;  // what an unprivileged user may still write
  bool operator==(const DiskCapacity&) const = default;
};

// Neither value when no mount point is a leading part of `directory` (a relative directory
// included) or when the file system cannot be measured.
DiskCapacity disk_capacity_for(const std::filesystem::path& directory);

}  // namespace zarn::telemetry
