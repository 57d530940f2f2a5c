#include <gtest/gtest.h>

#include "core/error/error.hpp"
#include "src/commands/commands.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/temp_dir.hpp"
#include "zarn/build_info.hpp"

namespace zarn::commands {
namespace {

using test_support::ScopedEnv;

ArgList command_line(std::string word, std::vector<std::string> rest) {
  ArgList args{"zarn-agent", std::move(word)};
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

TEST(ParseEnrollmentCommand, SwitchesTokenAndRemainingArguments) {
  ScopedEnv home("HOME", "/home/op");
  const auto install = parse_enrollment_command(
      command_line("install", {"--node-name", "n", "-t", "tok", "--no-start", "--agent-env-file=~/a.env", "--force"}), 1, true);
  EXPECT_EQ(install.token, "tok");
  EXPECT_TRUE(install.force);
  EXPECT_TRUE(install.service);
  EXPECT_FALSE(install.start);
  EXPECT_EQ(install.agent_env_file, std::filesystem::path("/home/op/a.env"));
  EXPECT_EQ(install.remaining, (ArgList{"--node-name", "n"}));

  const auto enroll = parse_enrollment_command(command_line("enroll", {"--start", "--token=t2", "--service", "--no-service"}), 1, false);
  EXPECT_EQ(enroll.token, "t2");
  EXPECT_FALSE(enroll.service);
  EXPECT_FALSE(enroll.start) << "--no-service clears start too";
  EXPECT_TRUE(parse_enrollment_command(command_line("enroll", {"--no-service", "--start"}), 1, false).start);
  EXPECT_FALSE(enroll.force);
  EXPECT_TRUE(enroll.remaining.empty());

  // Tokens are trimmed; an empty or blank one, even after a real one, means no token.
  EXPECT_EQ(parse_enrollment_command(command_line("enroll", {"--token", " t3 "}), 1, false).token, "t3");
  EXPECT_EQ(parse_enrollment_command(command_line("enroll", {"-t", "t4", "--token="}), 1, false).token, std::nullopt);
  EXPECT_EQ(parse_enrollment_command(command_line("enroll", {"--token", "   "}), 1, false).token, std::nullopt);
  // Arguments that are not UTF-8 reach the agent option parser unchanged.
  EXPECT_EQ(parse_enrollment_command(command_line("enroll", {"--node-name", "\xff\xfe"}), 1, false).remaining,
            (ArgList{"--node-name", "\xff\xfe"}));

  // "-t" has no attached form; it stays for the option parser, which rejects it.
  EXPECT_EQ(parse_enrollment_command(command_line("enroll", {"-t=x"}), 1, false).remaining, ArgList{"-t=x"});
  EXPECT_EQ(test_support::error_text([] { parse_enrollment_command(command_line("enroll", {"--token"}), 1, false); }), "--token requires a token");
  EXPECT_EQ(test_support::error_text([] { parse_enrollment_command(command_line("enroll", {"-t"}), 1, false); }), "-t requires a token");
  EXPECT_EQ(test_support::error_text([] { parse_enrollment_command(command_line("install", {"--agent-env-file"}), 1, true); }),
            "--agent-env-file requires a path");
}

TEST(ParseUpdateCommand, UrlFromFlagThenVariableThenBuiltIn) {
  ScopedEnv variable("ZARN_AGENT_DOWNLOAD_BASE_URL", std::nullopt);
  const auto builtin = parse_update_command(command_line("update", {"--node-name", "x"}), 1);
  EXPECT_EQ(builtin.download_base_url, build_info::kDefaultDownloadBaseUrl);
  EXPECT_EQ(builtin.remaining, (ArgList{"--node-name", "x"}));
  {
    ScopedEnv set("ZARN_AGENT_DOWNLOAD_BASE_URL", "https://mirror.example/agent");
    EXPECT_EQ(parse_update_command(command_line("upgrade", {}), 1).download_base_url, "https://mirror.example/agent");
    EXPECT_EQ(parse_update_command(command_line("upgrade", {"--agent-download-base-url=https://a.example"}), 1).download_base_url,
              "https://a.example");
  }
  EXPECT_EQ(parse_update_command(command_line("update", {"--download-base-url", "https://b.example", "--yes"}), 1).remaining,
            ArgList{"--yes"});
  EXPECT_EQ(test_support::error_text([] { parse_update_command(command_line("update", {"--agent-download-base-url"}), 1); }),
            "--agent-download-base-url requires a URL");
  // A variable of blanks or of slashes alone names no location.
  for (const char* blank : {"   ", "/", " // "}) {
    ScopedEnv set("ZARN_AGENT_DOWNLOAD_BASE_URL", blank);
    EXPECT_EQ(parse_update_command(command_line("update", {}), 1).download_base_url, build_info::kDefaultDownloadBaseUrl);
  }
}

TEST(ParseUpdateCommand, ChecksTheDownloadLocation) {
  ScopedEnv variable("ZARN_AGENT_DOWNLOAD_BASE_URL", std::nullopt);
  const std::string empty = "download base URL must not be empty";
  const std::string query = "download base URL must not include query strings or fragments";
  const std::string credentials = "download base URL must not include credentials";
  const std::string http = "download base URL must use https; http is only allowed for localhost";
  const std::string scheme = "download base URL must start with https://, file://, or localhost http://";
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {" https://dl.example/agent/// ", "https://dl.example/agent"},
      {"http://LOCALHOST.:8080/x", "http://LOCALHOST.:8080/x"},
      {"http://[::1]:9/x", "http://[::1]:9/x"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"file:///srv/agent/", "file:///srv/agent"},
      {"file://fileserver/agent", "file://fileserver/agent"},
  };
  for (const auto& [given, expected] : accepted) {
    EXPECT_EQ(parse_update_command(command_line("update", {"--download-base-url=" + given}), 1).download_base_url, expected);
  }
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", empty},
      {"///", empty},
      {"https://dl.example/a?x=1", query},
      {"https://dl.example/a?", query},
      {"https://dl.example/a#top", query},
      {"https://user@dl.example", credentials},
      {"https://user:pw@dl.example", credentials},
      {"https://:pw@dl.example", credentials},
      {"http://u:p@localhost", credentials},
      {"http://192.168.1.10/agent", http},
      {"http://localhost.example/agent", http},
      // curl, which fetches the script, reads these hosts whole: none is this machine.
      {"http://127.0.0.1.evil.test:8080/agent", http},
      {"http://127.0.0.1.10.0.0.5/agent", http},
      {"http:/agent", http},
      {"ftp://dl.example/agent", scheme},
  };
  for (const auto& [given, error] : refused) {
    EXPECT_EQ(test_support::error_text([&] { parse_update_command(command_line("update", {"--download-base-url=" + given}), 1); }),
              error)
        << given;
  }
  EXPECT_TRUE(test_support::error_text([] { parse_update_command(command_line("update", {"--download-base-url", "no url"}), 1); })
                  .starts_with("download base URL must be a valid absolute URL: "));
}

TEST(ParseDoctorAndSupportBundle, FlagsAndPaths) {
  ScopedEnv home("HOME", "/home/op");
  const auto doctor = parse_doctor_command(command_line("doctor", {"--json", "--agent-env-file", "e", "--ram-gb=1"}), 1);
  EXPECT_TRUE(doctor.json);
  EXPECT_EQ(doctor.agent_env_file, std::filesystem::path("e"));
  EXPECT_EQ(doctor.remaining, ArgList{"--ram-gb=1"});
  EXPECT_FALSE(parse_doctor_command(command_line("doctor", {}), 1).json);

  const auto bundle = parse_support_bundle_command(command_line("support", {"--output=~/b.tar", "--status-file", "s"}), 1);
  EXPECT_EQ(bundle.output, std::filesystem::path("/home/op/b.tar"));
  EXPECT_EQ(bundle.remaining, (ArgList{"--status-file", "s"}));
  EXPECT_EQ(test_support::error_text([] { parse_support_bundle_command(command_line("support-bundle", {"--output"}), 1); }),
            "--output requires a path");
  EXPECT_EQ(test_support::error_text([] { parse_support_bundle_command(command_line("support-bundle", {"-o"}), 1); }),
            "-o requires a path");
  EXPECT_EQ(parse_support_bundle_command(command_line("support", {"--output=a", "-o", "~/c.tar"}), 1).output,
            std::filesystem::path("/home/op/c.tar"));
}

TEST(ParseServiceCommand, ActionWordThenOptions) {
  const auto command = parse_service_command(command_line("service", {"remove", "--agent-env-file=x", "--node-name", "n"}), 1);
  EXPECT_EQ(command.action, ServiceAction::Uninstall);
  EXPECT_EQ(command.agent_env_file, std::filesystem::path("x"));
  EXPECT_EQ(command.remaining, (ArgList{"--node-name", "n"}));
  EXPECT_EQ(parse_service_command(command_line("service", {"restart"}), 1).action, ServiceAction::Restart);

  const std::string requires_action = "service requires one of: install, start, stop, restart, status, uninstall";
  const std::vector<std::pair<ArgList, std::string>> refused = {
      {{}, requires_action},
      // A word that is no text cannot be shown back: it is answered like a missing one.
      {{"\xff\xfe"}, requires_action},
      {{"st\xe4rt", "--agent-env-file=x"}, requires_action},
      {{"reload"}, "unknown service command 'reload'"},
      {{"Start"}, "unknown service command 'Start'"},
      {{"--agent-env-file", "x"}, "unknown service command '--agent-env-file'"},
  };
  for (const auto& [rest, error] : refused) {
    EXPECT_EQ(test_support::error_text([&] { parse_service_command(command_line("service", rest), 1); }), error)
        << rest.size();
  }
}

}  // namespace
}  // namespace zarn::commands
