#include <gtest/gtest.h>

#include <sys/mount.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "src/config/host_resources.hpp"
#include "tests/support/temp_dir.hpp"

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

  EXPECT_EQ(mount_point_holding("/"), std::filesystem::path("/"));
  EXPECT_EQ(mount_point_holding("relative/dir"), std::nullopt);
  const auto root = mount_point_holding(std::filesystem::temp_directory_path());
  ASSERT_TRUE(root.has_value());
  EXPECT_TRUE(available_bytes(*root).has_value());
  EXPECT_EQ(available_bytes("/no/such/mount"), std::nullopt);
}

TEST(MountPointHolding, AMountAndAnUnmountShowAtTheNextLook) {
  test_support::TempDir dir;
  const std::filesystem::path point = dir / "mounted";
  std::filesystem::create_directory(point);
  const auto has_point = [&] { return mount_point_holding(point / "inside") == point; };
  EXPECT_FALSE(has_point());
  if (::mount("zarn-test", point.c_str(), "tmpfs", 0, nullptr) != 0) {
    GTEST_SKIP() << "this test needs to mount a tmpfs";
  }
  const bool mounted_seen = has_point();
  ::umount(point.c_str());
  EXPECT_TRUE(mounted_seen);
  EXPECT_FALSE(has_point());
}

}  // namespace
}  // namespace zarn::config
