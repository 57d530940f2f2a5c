#include <gtest/gtest.h>

#include <stdexcept>

#include "core/error/error.hpp"
#include "src/config/error_report.hpp"

namespace zarn::config {
namespace {

// An error whose chain is `messages`, outermost first.
Error chain_of(std::vector<std::string> messages) {
  std::exception_ptr error = std::make_exception_ptr(std::runtime_error(messages.back()));
  for (auto it = messages.rbegin() + 1; it != messages.rend(); ++it) {
    error = std::make_exception_ptr(Error::wrap(error, *it));
  }
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    return e;
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

TEST(ErrorReport, ShowsCausesAsTheirCountCalls) {
  EXPECT_EQ(format_error_report(Error("--agent-env-file requires a path")), "Error: --agent-env-file requires a path\n");
  EXPECT_EQ(format_error_report(std::runtime_error("plain")), "Error: plain\n");
  EXPECT_EQ(format_error_report(chain_of({"failed to read agent env file /x", "Is a directory"})),
            "Error: failed to read agent env file /x\n"
            "\n"
            "Caused by:\n"
            "    Is a directory\n");
  EXPECT_EQ(format_error_report(chain_of({"outer", "middle", "inner"})),
            "Error: outer\n"
            "\n"
            "Caused by:\n"
            "    0: middle\n"
            "    1: inner\n");
}

TEST(ErrorReport, AlignsContinuationLinesAndWideNumbers) {
  EXPECT_EQ(format_error_report(chain_of({"outer", "line one\nline two"})),
            "Error: outer\n\nCaused by:\n    line one\n    line two\n");
  EXPECT_EQ(format_error_report(chain_of({"outer", "a\nb", "c"})),
            "Error: outer\n\nCaused by:\n    0: a\n       b\n    1: c\n");
  std::vector<std::string> many{"outer"};
  for (int i = 0; i < 12; ++i) many.push_back("cause " + std::to_string(i));
  const std::string report = format_error_report(chain_of(many));
  EXPECT_NE(report.find("\n    9: cause 9\n   10: cause 10\n   11: cause 11\n"), std::string::npos) << report;
}

}  // namespace
}  // namespace zarn::config
