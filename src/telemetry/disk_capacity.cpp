/*
 * Measures the file system that holds a directory by calling statvfs on its mount point and
 * turning block counts into bytes.
 */
#include "src/telemetry/disk_capacity.hpp"

#include <sys/statvfs.h>

#include "src/config/host_resources.hpp"

namespace zarn::telemetry {

DiskCapacity disk_capacity_for(const std::filesystem::path& directory) {
  const auto mount_point = config::mount_point_holding(directory);
  struct statvfs stats {};
  if (!mount_point || ::statvfs(mount_point->c_str(), &stats) != 0) return {};
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  // Both counts are in units of f_frsize: 1000 blocks of 4096 bytes are 4096000 bytes. Overflow in
  // either product drops both figures.
  if (__builtin_mul_overflow(std::uint64_t{stats.f_blocks}, std::uint64_t{stats.f_frsize}, &total) ||
      __builtin_mul_overflow(std::uint64_t{stats.f_bavail}, std::uint64_t{stats.f_frsize}, &available)) {
    return {};
  }
  return {.total_bytes = total, .available_bytes = available};
}

}  // namespace zarn::telemetry
