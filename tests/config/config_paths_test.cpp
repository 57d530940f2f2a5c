#include <gtest/gtest.h>

#include "src/config/option_parser.hpp"
#include "src/paths/paths.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/temp_dir.hpp"
#include "zarn/build_info.hpp"

namespace zarn::config {
namespace {

using test_support::ScopedEnv;

Cli configured(std::vector<std::string> args) {
  args.insert(args.begin(), "zarn-agent");
  return parse_cli(args, Environment::fixed({}));
}

TEST(CliPaths, DefaultsLiveBesideTheSessionFile) {
  {
    ScopedEnv home("HOME", "/home/op");
    const Cli cli = configured({});
    EXPECT_EQ(cli.session_path(), "/home/op/.config/zarn-agent/session.json");
    EXPECT_EQ(cli.status_path(), "/home/op/.config/zarn-agent/session.status.json");
    EXPECT_EQ(cli.enrollment_key_path(), "/home/op/.config/zarn-agent/session.enrollment-key");
    EXPECT_EQ(cli.installation_id_path(), "/home/op/.config/zarn-agent/session.installation-id");
    EXPECT_EQ(cli.model_cache_root_path(), "/home/op/.config/zarn-agent/model-cache");
    EXPECT_EQ(paths::default_session_path(), "/home/op/.config/zarn-agent/session.json");
  }
  ScopedEnv no_home("HOME", std::nullopt);
  const Cli cli = configured({});
  EXPECT_EQ(cli.session_path(), "./.config/zarn-agent/session.json");
  EXPECT_EQ(cli.status_path(), "./.config/zarn-agent/session.status.json");
  EXPECT_EQ(cli.model_cache_root_path(), "./.config/zarn-agent/model-cache");
}

TEST(CliPaths, SessionFileMovesTheDerivedFilesButExplicitOnesStand) {
  ScopedEnv home("HOME", "/h");
  const Cli moved = configured({"--session-file", "~/node/a.json"});
  EXPECT_EQ(moved.session_path(), "/h/node/a.json");
  EXPECT_EQ(moved.status_path(), "/h/node/a.status.json");
  EXPECT_EQ(moved.enrollment_key_path(), "/h/node/a.enrollment-key");
  EXPECT_EQ(moved.installation_id_path(), "/h/node/a.installation-id");
  EXPECT_EQ(moved.model_cache_root_path(), "/h/node/model-cache");

  const Cli bare = configured({"--session-file", "session"});
  EXPECT_EQ(bare.status_path(), "session.status.json");
  EXPECT_EQ(bare.model_cache_root_path(), "model-cache");
  EXPECT_EQ(configured({"--session-file", "/"}).model_cache_root_path(), "./model-cache");

  const Cli explicit_paths = configured({"--session-file", "/s/x.json", "--status-file", "~/st.json", "--enrollment-key-file",
                                         "k", "--installation-id-file", "~op/id", "--model-cache-root", "~"});
  EXPECT_EQ(explicit_paths.status_path(), "/h/st.json");
  EXPECT_EQ(explicit_paths.enrollment_key_path(), "k");
  EXPECT_EQ(explicit_paths.installation_id_path(), "~op/id");
  EXPECT_EQ(explicit_paths.model_cache_root_path(), "/h");

  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(configured({"--status-file", "~"}).status_path(), "~");
}

TEST(ControlPlaneUrls, TrimDeduplicateAndKeepOrder) {
  const std::string builtin = build_info::kDefaultControlPlaneUrl;
  EXPECT_TRUE(builtin.starts_with("https://") && !builtin.ends_with("/"));
  EXPECT_EQ(configured({}).control_plane_base_urls(), std::vector<std::string>{builtin});
  EXPECT_EQ(configured({"--api-base-url", " \t "}).control_plane_base_urls(), std::vector<std::string>{builtin});
  EXPECT_EQ(configured({"--api-base-url", " \t "}).resolved_control_plane_base_url_spec(), builtin);
  EXPECT_EQ(configured({"--api-base-url", " https://a.example/ , https://a.example;; http://b.example:8080// "})
                .control_plane_base_urls(),
            (std::vector<std::string>{"https://a.example", "http://b.example:8080"}));
  EXPECT_EQ(configured({"--api-base-url", "https://a.example/v1/"}).control_plane_base_urls(),
            std::vector<std::string>{"https://a.example/v1"});
}

TEST(ControlPlaneUrls, RejectsOtherSchemesAndEmptyLists) {
  const std::pair<std::string, std::string> cases[] = {
      {",", "configure at least one control plane URL"},
      {" ; , ", "configure at least one control plane URL"},
      {"http://", "control plane URL must start with http:// or https://: http://"},
      {"https://ok.example, HTTPS://b.example/ ", "control plane URL must start with http:// or https://: HTTPS://b.example/"},
      {"ftp://x.example", "control plane URL must start with http:// or https://: ftp://x.example"},
      {"api.example", "control plane URL must start with http:// or https://: api.example"},
      {"ftp://ops:pa\"ss@x.example", "control plane URL must start with http:// or https://: ftp://[redacted]@x.example"},
      // A "," or ";" in a password splits the URL: the piece after it shows no part of the password.
      {"https://ops:12,ss9Tail@cp.example.com",
       "control plane URL must start with http:// or https://: [redacted]@cp.example.com"},
      // What libcurl, which makes every request, does not read as a URL is refused without being
      // shown: a password with a "/", "#", "?" or a blank in it is where such URLs come from.
      {"https://ok.example, https://ops:Pa/SsZq7Tail@cp.example.com",
       "control plane URL 2 of the list is not a valid URL: Port number was not a decimal number between 0 and 65535 "
       "(the URL is not shown, since it may hold a password)"},
      {"https://ops:Pa ss@cp.example.com",
       "control plane URL 1 of the list is not a valid URL: Bad password (the URL is not shown, since it may hold a "
       "password)"},
      {"http://cp.example.com:99999", "control plane URL 1 of the list is not a valid URL: Port number was not a decimal "
                                      "number between 0 and 65535 (the URL is not shown, since it may hold a password)"},
  };
  for (const auto& [row, message] : cases) {
    EXPECT_EQ(test_support::error_text([&] { configured({"--api-base-url", row}).control_plane_base_urls(); }), message) << row;
  }
}

TEST(CertificatePins, NormalisedDeduplicatedOrAbsent) {
  const std::string pin(64, 'a');
  const std::string other = std::string(63, 'b') + "c";
  EXPECT_EQ(configured({}).api_certificate_pins(), std::nullopt);
  EXPECT_EQ(configured({"--api-cert-sha256-pins="}).api_certificate_pins(), std::nullopt);
  EXPECT_EQ(configured({"--api-cert-sha256-pins", "  "}).api_certificate_pins(), std::nullopt);
  std::string upper_colons;
  for (std::size_t i = 0; i < 64; i += 2) upper_colons += (i ? ":" : "") + std::string("AA");
  EXPECT_EQ(configured({"--api-cert-sha256-pins", pin + " ; " + other + "," + upper_colons}).api_certificate_pins(),
            (std::vector<std::string>{pin, other}));
}

TEST(CertificatePins, ErrorsNameTheEntryOverTheNormaliserText) {
  const std::string pin(64, 'a');
  EXPECT_EQ(test_support::error_text([] { configured({"--api-cert-sha256-pins", ";"}).api_certificate_pins(); }),
            "configure at least one control plane certificate SHA-256 pin");
  const std::string short_pin(63, 'a');
  EXPECT_EQ(test_support::error_text([&] { configured({"--api-cert-sha256-pins", pin + ", " + short_pin + " "}).api_certificate_pins(); }),
            "invalid control plane certificate SHA-256 pin '" + short_pin + "': expected exactly 64 hexadecimal characters");
  EXPECT_EQ(test_support::error_text([&] { configured({"--api-cert-sha256-pins", std::string(64, 'z')}).api_certificate_pins(); }),
            "invalid control plane certificate SHA-256 pin '" + std::string(64, 'z') +
                "': expected only hexadecimal characters");
}

}  // namespace
}  // namespace zarn::config
