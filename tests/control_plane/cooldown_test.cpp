/*
 * Checks the delay after repeated failures as a pure calculation: the base doubles per failure, is
 * capped at the maximum, and is then scaled by a jitter factor taken from the clock's sub-second
 * part. Most tests pass that part in, so results are exact to the nanosecond; the last one reads
 * the real clock and can only check bounds.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "src/control_plane/cooldown.hpp"

namespace zarn::control_plane {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The factor runs from 0.8 at 0 ns towards 1.2 just before the next second, so half a second gives
// 0.8 + 0.4 * 0.5 = 1.0.
constexpr std::uint32_t kHalfSecond = 500'000'000;  // factor 1.0
constexpr std::uint32_t kLastNano = 999'999'999;    // factor just under 1.2

struct CooldownCase {
  const char* name;
  Duration base;
  Duration max;
  std::uint32_t failures;
  // Empty stands for a clock before 1970, which gives the lowest factor: 10 s becomes 8 s.
  std::optional<std::uint32_t> subsec;
  Duration expected;
};

TEST(FailureCooldown, Table) {
  // Four failures give 2 s * 2^3 = 16 s, and five would give 32 s, capped at 30 s. Jitter comes
  // after the cap, so 30 s can grow to nearly 36 s. The 50 ms floor applies to non-zero delays,
  // even above the maximum, while a zero base or maximum stays zero.
  const CooldownCase cases[] = {
      {"no failures give the base", seconds(2), seconds(30), 0, kHalfSecond, seconds(2)},
      {"one failure gives the base", seconds(2), seconds(30), 1, kHalfSecond, seconds(2)},
      {"doubles per failure", seconds(2), seconds(30), 4, kHalfSecond, seconds(16)},
      {"capped at the maximum", seconds(2), seconds(30), 5, kHalfSecond, seconds(30)},
      {"exponent stops at 10", seconds(2), seconds(100'000), 11, kHalfSecond, seconds(2048)},
      {"more failures add nothing", seconds(2), seconds(100'000), 12, kHalfSecond, seconds(2048)},
      {"largest count does not overflow", seconds(2), seconds(100'000), std::numeric_limits<std::uint32_t>::max(),
       kHalfSecond, seconds(2048)},
      {"zero base stays zero", seconds(0), seconds(30), 3, kLastNano, seconds(0)},
      {"zero maximum stays zero", seconds(2), seconds(0), 3, kLastNano, seconds(0)},
      {"floor of 50 ms", milliseconds(10), seconds(1), 1, kLastNano, milliseconds(50)},
      {"floor applies to 1 ns", nanoseconds(1), nanoseconds(1), 1, 0, milliseconds(50)},
      {"clock at a whole second", seconds(2), seconds(30), 1, 0, milliseconds(1600)},
      {"clock just before a second", seconds(2), seconds(30), 1, kLastNano, nanoseconds(2'399'999'999)},
      {"jitter may exceed the maximum", seconds(2), seconds(30), 5, kLastNano, nanoseconds(35'999'999'988)},
      {"rounds to the nanosecond", seconds(1), seconds(1), 1, kLastNano, milliseconds(1200)},
      {"fractional base", milliseconds(1500), seconds(30), 2, kHalfSecond, seconds(3)},
      {"maximum below base wins", seconds(10), seconds(4), 1, kHalfSecond, seconds(4)},
      {"clock before 1970", seconds(10), seconds(30), 1, std::nullopt, seconds(8)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_cooldown(c.base, c.max, c.failures, c.subsec), c.expected) << c.name;
  }
}

TEST(FailureCooldown, HugeDelaysSaturateInsteadOfWrapping) {
  EXPECT_EQ(jittered_delay(Duration::max(), kLastNano), Duration::max());
  // 2^30 s doubled ten times is 2^40 s, about 1.1e21 ns, which is beyond a 64-bit nanosecond
  // count.
  EXPECT_EQ(failure_cooldown(seconds(1LL << 30), Duration::max(), 11, kHalfSecond), Duration::max());
}

TEST(JitteredDelay, ReadsTheWallClockWithinItsBounds) {
  const auto d = jittered_delay(seconds(10));
  EXPECT_GE(d, seconds(8));
  EXPECT_LE(d, seconds(12));
  EXPECT_EQ(jittered_delay(Duration::zero()), Duration::zero());
}

}  // namespace
}  // namespace zarn::control_plane
