/*
 * Checks the argument list that openclaw_podman_run_args builds, without starting podman. One
 * configuration is expanded for three network profiles in turn. The head, the fixed part of the
 * tail and the total length are compared directly, while the options in between are looked up by
 * name through values_of. Their order among each other is therefore free, but the values of a
 * repeated option must keep theirs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/openclaw/runtime_container.hpp"

namespace zarn::openclaw {
namespace {

// The value that follows each occurrence of `option` in `args`.
std::vector<std::string> values_of(const std::vector<std::string>& args, std::string_view option) {
  std::vector<std::string> values;
  // Comparing i + 1 with the size, instead of i with size - 1, keeps an empty list from wrapping
  // around, and leaves out a last argument that has no value after it.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == option) values.push_back(args[i + 1]);
  }
  return values;
}

TEST(OpenClawRuntimeContainer, DescribesAHardenedIdlingContainerWithItsLabels) {
  const Uuid runtime_id = *Uuid::parse("0b6e4c2a-8f51-4d3e-9a7b-2c1d0e9f8a7b");
  OpenClawRuntimeConfig config = fallback_openclaw_runtime_config();
  config.image = "registry/openclaw@sha256:ab";
  config.cpus = "1.5";
  config.memory_mb = 300;
  config.pids_limit = 70;
  config.idle_ttl_secs = 3600;

  // PackageWeb and OpenEgress expect the same network value, so only the network_profile label
  // tells these two containers apart.
  const struct {
    OpenClawNetworkProfile profile;
    std::string label;
    std::string network;
  } cases[] = {
      {OpenClawNetworkProfile::DenyByDefault, "DenyByDefault", "none"},
      {OpenClawNetworkProfile::PackageWeb, "PackageWeb", "slirp4netns:allow_host_loopback=false"},
      {OpenClawNetworkProfile::OpenEgress, "OpenEgress", "slirp4netns:allow_host_loopback=false"},
  };
  for (const auto& c : cases) {
    config.network_profile = c.profile;
    const std::vector<std::string> args = openclaw_podman_run_args(config, runtime_id, "hash-1", "/srv/claw/workspaces/w");
    // The total catches an argument that no check below looks for: 4 at the head, 14 for seven
    // labels, 23 for the other options and 4 from the image on make 45. It is an ASSERT because
    // the iterator offsets below need a list of at least that reach.
    ASSERT_EQ(args.size(), 45u);
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 4),
              (std::vector<std::string>{"run", "-d", "--name", "openclaw-0b6e4c2a-8f51-4d3e-9a7b-2c1d0e9f8a7b"}));
    // The image's own shell is the first process (what it does, the tool tests show); no --init,
    // whose init would hand the signals of tool commands on and stop the container.
    EXPECT_EQ(std::vector<std::string>(args.end() - 4, args.end() - 1),
              (std::vector<std::string>{"registry/openclaw@sha256:ab", "/bin/sh", "-c"}));
    EXPECT_EQ(std::count(args.begin(), args.end(), "--init"), 0);
    const std::vector<std::string> labels{
        "com.zarn.openclaw.runtime_id=0b6e4c2a-8f51-4d3e-9a7b-2c1d0e9f8a7b",
        "com.zarn.openclaw.user_id_hash=hash-1",
        "com.zarn.openclaw.image_digest=registry/openclaw@sha256:ab",
        "com.zarn.openclaw.cgroups=split",
        "com.zarn.openclaw.network_profile=" + c.label,
        "com.zarn.openclaw.idle_ttl_secs=3600",
        "com.zarn.openclaw.first_process=" + std::string(kFirstProcess),
    };
    // Comparing whole vectors also fails on a repeated, missing or reordered label.
    EXPECT_EQ(values_of(args, "--label"), labels);
    EXPECT_EQ(values_of(args, "--network"), std::vector<std::string>{c.network});
    EXPECT_EQ(values_of(args, "--memory"), std::vector<std::string>{"300m"});
    EXPECT_EQ(values_of(args, "--pids-limit"), std::vector<std::string>{"70"});
    EXPECT_EQ(values_of(args, "--cpus"), std::vector<std::string>{"1.5"});
    EXPECT_EQ(values_of(args, "--cgroups"), std::vector<std::string>{"split"});
    EXPECT_EQ(values_of(args, "--cap-drop"), std::vector<std::string>{"ALL"});
    EXPECT_EQ(values_of(args, "--security-opt"), std::vector<std::string>{"no-new-privileges"});
    EXPECT_EQ(values_of(args, "--volume"), std::vector<std::string>{"/srv/claw/workspaces/w:/workspace:Z"});
    EXPECT_EQ(values_of(args, "--workdir"), std::vector<std::string>{"/workspace"});
    EXPECT_EQ(values_of(args, "--tmpfs"),
              (std::vector<std::string>{"/tmp:rw,nosuid,nodev,size=256m", "/run:rw,nosuid,nodev,size=64m"}));
    // This flag takes no value, so it is counted instead of being looked up with values_of.
    EXPECT_EQ(std::count(args.begin(), args.end(), "--read-only"), 1);
  }
}

}  // namespace
}  // namespace zarn::openclaw
