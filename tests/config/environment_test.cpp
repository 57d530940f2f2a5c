#include <gtest/gtest.h>

#include "src/config/environment.hpp"

namespace zarn::config {
namespace {

Environment with(std::string value) { return Environment::fixed({{"X", std::move(value)}}); }
const Environment kUnset = Environment::fixed({});

TEST(EnvironmentReaders, BooleanWordsAreTrimmedAndCaseFolded) {
  struct Case {
    std::string value;
    std::optional<bool> parsed;
    bool flag;    // env_flag
    bool truthy;  // is_truthy_env_var
  };
  const Case cases[] = {
      {"1", true, true, true},        {" Yes ", true, true, true},   {"ON", true, true, true},
      {"true", true, true, true},     {"y", true, true, false},      {"Y", true, true, false},
      {"0", false, false, false},     {" n\t", false, false, false}, {"No", false, false, false},
      {"OFF", false, false, false},   {"False", false, false, false},
      {"", std::nullopt, true, false}, {"x", std::nullopt, true, false}, {"enabled", std::nullopt, true, false},
      {"2", std::nullopt, true, false}, {"t", std::nullopt, true, false},
      {"\xC3\x89tat", std::nullopt, true, false},  // only ASCII letters are folded
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_bool_env_value(c.value), c.parsed) << '"' << c.value << '"';
    EXPECT_EQ(env_flag("X", with(c.value)), c.flag) << '"' << c.value << '"';
    EXPECT_EQ(is_truthy_env_var("X", with(c.value)), c.truthy) << '"' << c.value << '"';
  }
}

TEST(EnvironmentReaders, UnsetAndNonUtf8CountAlike) {
  const Environment not_utf8 = Environment::fixed({{"X", "no\xFF"}});
  for (const Environment* env : {&kUnset, &not_utf8}) {
    EXPECT_TRUE(env_flag("X", *env));
    EXPECT_FALSE(is_truthy_env_var("X", *env));
    EXPECT_EQ(parse_optional_env_u64("X", *env), std::nullopt);
  }
}

TEST(EnvironmentReaders, OptionalU64IsPresentOnlyForPositiveNumbers) {
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"42", 42},          {"+42", 42},       {" 007 ", 7},         {"18446744073709551615", UINT64_MAX},
      {"0", std::nullopt}, {"000", std::nullopt}, {"-1", std::nullopt}, {"1e3", std::nullopt},
      {"1_000", std::nullopt}, {"1,000", std::nullopt}, {"1.5", std::nullopt}, {"", std::nullopt},
      {"+", std::nullopt}, {"18446744073709551616", std::nullopt},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(parse_optional_env_u64("X", with(value)), expected) << value;
}

TEST(Environment, ProcessLookupReadsTheLiveEnvironment) {
  ::setenv("ZARN_TEST_ENVIRONMENT_PROBE", "v\xFF", 1);
  EXPECT_EQ(Environment::process().raw("ZARN_TEST_ENVIRONMENT_PROBE"), "v\xFF");
  EXPECT_EQ(Environment::process().text("ZARN_TEST_ENVIRONMENT_PROBE"), std::nullopt);
  ::unsetenv("ZARN_TEST_ENVIRONMENT_PROBE");
  EXPECT_EQ(Environment::process().raw("ZARN_TEST_ENVIRONMENT_PROBE"), std::nullopt);
}

}  // namespace
}  // namespace zarn::config
