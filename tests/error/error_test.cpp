#include <gtest/gtest.h>

#include <stdexcept>

#include "core/error/error.hpp"

namespace zarn {
namespace {

struct HttpFailure : Error {
  explicit HttpFailure(int code) : Error("request failed with " + std::to_string(code)), status(code) {}
  int status;
};

TEST(Error, ContextIsAddedOutermostFirst) {
  try {
    with_context("failed to load settings", [] {
      with_context("failed to read /etc/x", [] { throw std::runtime_error("permission denied"); });
    });
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), (std::vector<std::string>{"failed to load settings", "failed to read /etc/x",
                                                    "permission denied"}));
    EXPECT_STREQ(e.what(), "failed to load settings");
    EXPECT_EQ(format_error_chain(e), "failed to load settings: failed to read /etc/x: permission denied");
  }
}

TEST(Error, TypedCauseIsFoundBeneathContext) {
  try {
    try {
      with_context("failed to send heartbeat", [] { throw HttpFailure(401); });
    } catch (...) {
      rethrow_with_context("heartbeat loop");
    }
    FAIL();
  } catch (const Error& e) {
    const auto* cause = find_cause<HttpFailure>(e);
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->status, 401);
    EXPECT_EQ(format_error_chain(e), "heartbeat loop: failed to send heartbeat: request failed with 401");
    EXPECT_EQ(find_cause<std::runtime_error>(e), nullptr);
  }
}

TEST(Error, ValuesPassThroughWithContext) {
  EXPECT_EQ(with_context("never used", [] { return 42; }), 42);
  const HttpFailure direct(503);
  EXPECT_EQ(find_cause<HttpFailure>(direct), &direct);
  EXPECT_EQ(format_error_chain(std::runtime_error("plain")), "plain");
}

}  // namespace
}  // namespace zarn
