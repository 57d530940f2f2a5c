/*
 * Reads a shape whose tag comes last, writes it back tag first, then has the checker program turn
 * an array into an object.
 */
#include <gtest/gtest.h>

#include "tests/support/subprocess.hpp"
#include "tests/support/wire_samples.hpp"

TEST(Smoke, RoundTrip) {
  using namespace zarn;
  auto r = wire::from_json<test_support::SampleShape>(R"({"radius":1.5,"kind":"circle"})");
  EXPECT_EQ(wire::to_json(r), R"({"kind":"circle","radius":1.5})");
  auto res = test_support::run_program({ZARN_WIRE_CHECK_PATH, "SamplePair"}, {.stdin_text = "[\"a\"]"});
  EXPECT_EQ(res.out, "{\"first\":\"a\"}\n");
}
