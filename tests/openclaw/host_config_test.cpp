/*
 * Checks how command-line settings become the runtime host's configuration. Network profile names
 * are trimmed and lower-cased before they are matched, numeric limits are raised to a floor, and
 * text options lose their outer blanks. The configuration tests go through the real option parser,
 * so flag names and defaults are covered along with the normalisation.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/config/option_parser.hpp"
#include "src/openclaw/host_config.hpp"
#include "tests/support/error_text.hpp"

namespace zarn::openclaw {
namespace {

using test_support::error_text;

TEST(OpenClawNetworkProfile, AcceptsEverySpellingTrimmedInAnyCase) {
  // Case, outer blanks and the choice of hyphen or underscore make no difference. "none" and
  // "open" are short forms of the deny and open profiles.
  const struct {
    std::string text;
    OpenClawNetworkProfile profile;
  } cases[] = {
      {"none", OpenClawNetworkProfile::DenyByDefault},       {"  Deny-By-Default ", OpenClawNetworkProfile::DenyByDefault},
      {"deny_by_default", OpenClawNetworkProfile::DenyByDefault}, {"package_web", OpenClawNetworkProfile::PackageWeb},
      {"PACKAGE-WEB", OpenClawNetworkProfile::PackageWeb},   {"OPEN", OpenClawNetworkProfile::OpenEgress},
      {"open_egress", OpenClawNetworkProfile::OpenEgress},   {"\topen-egress\n", OpenClawNetworkProfile::OpenEgress},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_openclaw_network_profile(c.text), c.profile) << c.text;

  // The message quotes the text after trimming and lower-casing, so " Web " appears as 'web'. A
  // blank inside the name is kept and does not count as a separator.
  EXPECT_EQ(error_text([] { parse_openclaw_network_profile(" Web "); }), "unsupported OpenClaw network profile 'web'");
  EXPECT_EQ(error_text([] { parse_openclaw_network_profile("package web"); }),
            "unsupported OpenClaw network profile 'package web'");
}

// The program name takes the first place, as in argv. The fixed empty environment keeps variables
// of the test machine from changing a default.
config::Cli openclaw_cli(std::vector<std::string> extra) {
  extra.insert(extra.begin(), "zarn-agent");
  return config::parse_cli(extra, config::Environment::fixed({}));
}

TEST(OpenClawRuntimeConfig, RaisesLimitsToTheHostMinimumsAndTrimsTexts) {
  // The rows cover no flags, values below the floors, exactly on them and one above. 100 MB
  // becomes 256, 10 pids become 64 and 0 runtimes become 1, while 257, 65 and 2 pass unchanged.
  const struct {
    std::vector<std::string> args;
    std::uint32_t memory_mb;
    std::uint32_t pids_limit;
    std::uint16_t max_runtimes;
  } cases[] = {
      {{}, 4096, 512, 16},
      {{"--openclaw-memory-mb", "100", "--openclaw-pids-limit", "10", "--openclaw-max-runtimes", "0"}, 256, 64, 1},
      {{"--openclaw-memory-mb", "256", "--openclaw-pids-limit", "64", "--openclaw-max-runtimes", "1"}, 256, 64, 1},
      {{"--openclaw-memory-mb", "257", "--openclaw-pids-limit", "65", "--openclaw-max-runtimes", "2"}, 257, 65, 2},
  };
  for (const auto& c : cases) {
    const OpenClawRuntimeConfig config = normalize_openclaw_runtime_config(openclaw_cli(c.args));
    EXPECT_EQ(config.memory_mb, c.memory_mb);
    EXPECT_EQ(config.pids_limit, c.pids_limit);
    EXPECT_EQ(config.max_runtimes, c.max_runtimes);
  }

  // Each text option but the profile carries a blank on both sides, so a missed trim shows up in
  // its own comparison.
  const OpenClawRuntimeConfig config = normalize_openclaw_runtime_config(
      openclaw_cli({"--openclaw-podman-path", " /usr/bin/podman ", "--openclaw-runtime-root", " /srv/claw ",
                    "--openclaw-image", " img@sha256:ab ", "--openclaw-cpus", " 1.5 ", "--openclaw-idle-ttl-secs", "7",
                    "--openclaw-network-profile", "none"}));
  EXPECT_EQ(config.podman_path, "/usr/bin/podman");
  EXPECT_EQ(config.runtime_root, "/srv/claw");
  EXPECT_EQ(config.image, "img@sha256:ab");
  EXPECT_EQ(config.cpus, "1.5");
  EXPECT_EQ(config.idle_ttl_secs, 7u);
  // No flag above sets this, so encryption of the root is required by default.
  EXPECT_TRUE(config.require_encrypted_root);
  EXPECT_EQ(config.network_profile, OpenClawNetworkProfile::DenyByDefault);

  // An unknown profile stops the configuration with the parser's own message; it does not fall
  // back to a default profile.
  EXPECT_EQ(error_text([] { normalize_openclaw_runtime_config(openclaw_cli({"--openclaw-network-profile", "web"})); }),
            "unsupported OpenClaw network profile 'web'");
}

}  // namespace
}  // namespace zarn::openclaw
