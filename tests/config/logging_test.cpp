#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "src/config/logging.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::config {
namespace {

TEST(LogFilter, PlainLevelNamesOnly) {
  EXPECT_EQ(parse_log_filter("info"), spdlog::level::info);
  EXPECT_EQ(parse_log_filter(" DEBUG "), spdlog::level::debug);
  EXPECT_EQ(parse_log_filter("Warning"), spdlog::level::warn);
  EXPECT_EQ(parse_log_filter("off"), spdlog::level::off);
  for (const char* bad : {"", "verbose", "info,debug", "zarn_agent=debug", "3"}) {
    EXPECT_EQ(parse_log_filter(bad), std::nullopt) << bad;
  }
}

TEST(LogColour, OffOnlyForNonEmptyNoColor) {
  EXPECT_TRUE(log_colour_enabled(Environment::fixed({})));
  EXPECT_TRUE(log_colour_enabled(Environment::fixed({{"NO_COLOR", ""}})));
  EXPECT_TRUE(log_colour_enabled(Environment::fixed({{"NO_COLOR", "\xFF"}})));
  EXPECT_FALSE(log_colour_enabled(Environment::fixed({{"NO_COLOR", "1"}})));
}

TEST(LogLine, QuotesValuesThatWouldNotReadBack) {
  EXPECT_EQ(log_line("running setup command", {{"program", "apt-get"}, {"args", "install -y llama.cpp"}}),
            "running setup command program=apt-get args=\"install -y llama.cpp\"");
  EXPECT_EQ(log_line("m", {{"empty", ""}, {"q", "a\"b\\c"}, {"nl", "x\ny"}, {"eq", "a=b"}}),
            "m empty=\"\" q=\"a\\\"b\\\\c\" nl=\"x\\ny\" eq=\"a=b\"");
  EXPECT_EQ(log_line("m", {}), "m");
}

// Masked while each value is still a value: a quote in the password would otherwise end the
// scan early once the field is quoted and escaped.
TEST(LogLine, MasksUrlPasswordsInEveryFieldAndListItem) {
  EXPECT_EQ(log_line("m", {{"url", "https://ops:p\"w@cp.example/v1"}, {"error", "request to http://u:p\\w@h failed"}}),
            "m url=https://[redacted]@cp.example/v1 error=\"request to http://[redacted]@h failed\"");
  EXPECT_EQ(log_list({"https://ops:it's@a.example", "https://b.example"}),
            "[\"https://[redacted]@a.example\", \"https://b.example\"]");
}

TEST(TerminalSafeText, ControlsGoNulIsShownTabsAndLineFeedsStay) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text = kept", "plain text = kept"},
      {"title\x1b]0;owned\x07 colour\x1b[31mred\x1b[0m", "title colourred"},
      {"clear\x1b[2J\x1b[Hscreen\rover", "clearscreenover"},
      {std::string("nul\0byte", 8), "nul\\0byte"},
      {"tab\tand\nline", "tab\tand\nline"},
      {"c1 \xc2\x9b" "31m and bell\x07", "c1 31m and bell"},
      {"bad utf-8 \xff", "bad utf-8 \xef\xbf\xbd"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(terminal_safe_text(text), expected) << text;
}

TEST(InitTracing, NoTerminalControlReachesStandardOutput) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("NO_COLOR", "1", 1);
        test_support::TempDir dir;
        const auto out = dir / "stdout";
        if (std::freopen(out.c_str(), "w", stdout) == nullptr) std::_Exit(10);
        init_tracing();
        const std::string body("denied\x1b]0;owned\x07\x1b[2J\0", 21);
        spdlog::warn(log_line("heartbeat failed", {{"error", body}}));
        spdlog::info("ids {}", "a\x1b[31mb");
        std::fflush(stdout);
        const std::string text = test_support::read_file(out);
        const bool cleaned = text.find("heartbeat failed error=\"denied\\0\"\n") != std::string::npos &&
                             text.find("ids ab\n") != std::string::npos;
        std::_Exit(cleaned && text.find('\x1b') == std::string::npos ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LogList, ItemsQuotedAndEscaped) {
  EXPECT_EQ(log_list({}), "[]");
  EXPECT_EQ(log_list({"https://a", "b\"c"}), "[\"https://a\", \"b\\\"c\"]");
}

// Installs the sink in a child process (it is process-wide and installed once), logs, and
// reports through the exit code what reached standard output.
void expect_logged(std::vector<std::pair<const char*, const char*>> env, bool debug_shown, bool coloured) {
  EXPECT_EXIT(
      {
        for (const auto& [name, value] : env) value ? ::setenv(name, value, 1) : ::unsetenv(name);
        test_support::TempDir dir;
        const auto out = dir / "stdout";
        if (std::freopen(out.c_str(), "w", stdout) == nullptr) std::_Exit(10);
        init_tracing();
        spdlog::debug("debug record");
        spdlog::info(log_line("info record", {{"k", "v"}}));
        std::fflush(stdout);
        const std::string text = test_support::read_file(out);
        const bool info_ok = text.find("info record k=v\n") != std::string::npos &&
                             text.find("zarn_agent: ") != std::string::npos;
        const bool debug_ok = (text.find("debug record") != std::string::npos) == debug_shown;
        const bool colour_ok = (text.find("\x1b[") != std::string::npos) == coloured;
        std::_Exit(info_ok && debug_ok && colour_ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(InitTracing, WritesToStandardOutputWithFilterAndColour) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  expect_logged({{"ZARN_LOG", nullptr}, {"NO_COLOR", nullptr}}, false, true);  // colour even into a file
  expect_logged({{"ZARN_LOG", "debug"}, {"NO_COLOR", ""}}, true, true);
  expect_logged({{"ZARN_LOG", "chatty"}, {"NO_COLOR", "1"}}, false, false);    // unreadable filter: info
}

TEST(InitTracing, SecondInstallationEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        init_tracing();
        init_tracing();
      },
      ::testing::ExitedWithCode(101), "failed to set global default subscriber");
}

}  // namespace
}  // namespace zarn::config
