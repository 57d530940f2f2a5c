#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "src/async/time.hpp"

namespace zarn::async {
namespace {

using namespace std::chrono_literals;

// Configured counts reach these helpers unchecked: a count that fits its own unit can still
// overflow as nanoseconds (10^13 ms), and the wrapped value would read as no wait at all.
TEST(SaturatingDurations, CapTheCountBeforeConvertingIt) {
  const struct {
    const char* name;
    std::chrono::nanoseconds got;
    std::chrono::nanoseconds expected;
  } cases[] = {
      {"no milliseconds", saturating_milliseconds(0), 0ns},
      {"a few milliseconds", saturating_milliseconds(250), 250ms},
      {"10^13 milliseconds overflow as nanoseconds", saturating_milliseconds(10'000'000'000'000), kMaxWait},
      {"milliseconds just under the cap", saturating_milliseconds(std::chrono::duration_cast<std::chrono::milliseconds>(kMaxWait).count() - 1),
       kMaxWait - 1ms},
      {"the largest millisecond count", saturating_milliseconds(UINT64_MAX), kMaxWait},
      {"a few seconds", saturating_seconds(std::uint64_t{3}), 3s},
      {"10^13 seconds", saturating_seconds(std::uint64_t{10'000'000'000'000}), kMaxWait},
      {"the largest second count", saturating_seconds(UINT64_MAX), kMaxWait},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
}

}  // namespace
}  // namespace zarn::async
