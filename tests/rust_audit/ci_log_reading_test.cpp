/*
 * Runs the two text readers behind a CI diagnosis directly on short inputs: one makes a root-cause
 * sentence from a log, the other gathers the Rust paths named in a diff and a log.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/rust_audit/ci_log_reading.hpp"

namespace zarn::rust_audit {
namespace {

TEST(CiRootCause, SentenceByTestAndAssertion) {
  // The last failed test and the last assertion win, as a::second and `done` show. The assertion
  // is the rest of its line, trimmed, so a closing quote and a position stay in it. With neither,
  // the first non-blank line is the cause.
  const struct {
    const char* log;
    const char* cause;
  } cases[] = {
      {"running 3 tests\ntest parser::tests::empty_input ... FAILED\nfailures:\n",
       "Test parser::tests::empty_input failed."},
      {"test a::b ... FAILED\r\n---- a::b stdout ----\r\nthread panicked at 'assertion failed: x.len() > 2', "
       "src/lib.rs:3:9\r\n",
       "Test a::b failed at assertion `x.len() > 2', src/lib.rs:3:9`."},
      {"test a::first ... FAILED\ntest a::second ... FAILED\n  assertion failed: parse(\"\").is_ok()  \n",
       "Test a::second failed because the fixture exercises an empty value in `parse(\"\").is_ok()`."},
      {"panicked: assertion failed: ok\nlater assertion failed: done\n", "CI failed at assertion `done`."},
      {"assertion failed: s == \"\"", "CI failed because an assertion exercises an empty value in `s == \"\"`."},
      {"\n  \r\n   error[E0425]: cannot find value `x`  \nmore\n", "error[E0425]: cannot find value `x`"},
      {"", "No diagnosis available."},
      {"test result: FAILED. 0 passed; 1 failed", "test result: FAILED. 0 passed; 1 failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(ci_root_cause_from_log(c.log), c.cause) << c.log;
}

TEST(SuspectedRustFiles, PathsFromDiffThenLog) {
  // Position suffixes, quotes, brackets and the a/ and b/ prefixes are removed, so b/x.rs and the
  // later x.rs count once.
  const struct {
    const char* first;
    const char* second;
    std::vector<std::string> files;
  } cases[] = {
      {"--- a/src/main.rs\n+++ b/src/main.rs", "error at src/lib.rs:3:9", {"src/main.rs", "src/lib.rs"}},
      {"", "(src/a.rs), 'src/b.rs'; \"src/c.rs\"\u3000src/d.rs;", {"src/a.rs", "src/b.rs", "src/c.rs", "src/d.rs"}},
      {"a.rs .rs b/x.rs b/ a/", "x.rs src/x.rsx", {"a.rs", ".rs", "x.rs"}},
  };
  for (const auto& c : cases) EXPECT_EQ(suspected_rust_files(c.first, c.second), c.files) << c.first << c.second;
}

TEST(SuspectedRustFiles, KeepsTheFirstTenDistinct) {
  std::string log;
  for (int i = 0; i < 12; ++i) log += "src/f" + std::to_string(i) + ".rs src/f0.rs\n";
  // f3 comes first, then f0, f1, f2 and f4 to f9 make ten, so f10 and f11 are dropped.
  const auto files = suspected_rust_files("src/f3.rs", log);
  ASSERT_EQ(files.size(), 10u);
  EXPECT_EQ(files.front(), "src/f3.rs");
  EXPECT_EQ(files[1], "src/f0.rs");
  EXPECT_EQ(files.back(), "src/f9.rs");
}

}  // namespace
}  // namespace zarn::rust_audit
