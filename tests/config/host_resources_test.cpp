#include <gtest/gtest.h>

#include <thread>

#include "src/config/host_resources.hpp"

namespace zarn::config {
namespace {

TEST(MountPointFor, LongestWholeComponentPrefixWins) {
  const std::vector<std::filesystem::path> mounts{"/", "/data", "/data/audit/deep", "/data"};
  EXPECT_EQ(mount_point_for("/data/audit", mounts), std::filesystem::path("/data"));
  EXPECT_EQ(mount_point_for("/database/x", mounts), std::filesystem::path("/"));
  EXPECT_EQ(mount_point_for("/data/audit/deep/x", mounts), std::filesystem::path("/data/audit/deep"));
  EXPECT_EQ(mount_point_for("relative/dir", mounts), std::nullopt);
  EXPECT_EQ(mount_point_for("/x", {}), std::nullopt);
}

TEST(HostResources, ReadsThisHost) {
  const auto cpus = available_cpu_count();
  ASSERT_TRUE(cpus.has_value());
  EXPECT_GE(*cpus, 1u);
  EXPECT_LE(*cpus, std::max(1u, std::thread::hardware_concurrency()));

  const auto mounts = mount_points();
  EXPECT_NE(std::find(mounts.begin(), mounts.end(), std::filesystem::path("/")), mounts.end());
  const auto root = mount_point_for(std::filesystem::temp_directory_path(), mounts);
  ASSERT_TRUE(root.has_value());
  EXPECT_TRUE(available_bytes(*root).has_value());
  EXPECT_EQ(available_bytes("/no/such/mount"), std::nullopt);
}

}  // namespace
}  // namespace zarn::config
