/*
 * Checks the text form and the arithmetic of UtcTime. Instants are built from Unix seconds plus
 * nanoseconds, then compared with the text they print, with other spellings parsed back, and with
 * the results of adding and subtracting durations. Several cases share kBase, so their expected
 * values are small offsets from one known second.
 */
#include <gtest/gtest.h>

#include "core/types/utc_time.hpp"

namespace zarn {
namespace {

// 2024-01-02T03:04:05Z
constexpr std::int64_t kBase = 1704164645;

// The fraction has 0, 3, 6 or 9 digits: 120'000'000 ns fits in three and prints .120, while 1'000
// ns needs six.
TEST(UtcTime, WritesTheFewestFractionDigitsThatHoldTheNanoseconds) {
  struct Case {
    std::uint32_t nanos;
    std::string_view text;
  };
  const Case cases[] = {
      {0, "2024-01-02T03:04:05Z"},
      {120'000'000, "2024-01-02T03:04:05.120Z"},
      {1'000, "2024-01-02T03:04:05.000001Z"},
      {123'456'000, "2024-01-02T03:04:05.123456Z"},
      {1, "2024-01-02T03:04:05.000000001Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(UtcTime::from_unix(kBase, c.nanos).to_string(), c.text);
  EXPECT_EQ(UtcTime::from_unix(kBase, 120'000'000).to_string_nanos(), "2024-01-02T03:04:05.120000000Z");
  EXPECT_EQ(UtcTime::from_unix(0).to_string(), "1970-01-01T00:00:00Z");
  // Nanoseconds count forward from the second even before 1970, so this is half a second before
  // the epoch.
  EXPECT_EQ(UtcTime::from_unix(-1, 500'000'000).to_string(), "1969-12-31T23:59:59.500Z");
  EXPECT_EQ(UtcTime::from_unix(253402300799).to_string(), "9999-12-31T23:59:59Z");
  // Beyond four-digit years the year keeps its sign and grows wider.
  EXPECT_EQ(UtcTime::from_unix(-62167219200).to_string(), "0000-01-01T00:00:00Z");
  // The sign takes one of the four year places, so year -1 prints as -001.
  EXPECT_EQ(UtcTime::from_unix(-62167219201, 7).to_string_nanos(), "-001-12-31T23:59:59.000000007Z");
  EXPECT_EQ(UtcTime::from_unix(253402300800).to_string(), "10000-01-01T00:00:00Z");
}

TEST(UtcTime, ReadsEveryAcceptedFormAsTheSameInstant) {
  const UtcTime expected = UtcTime::from_unix(kBase, 120'000'000);
  // Offsets are subtracted to reach UTC: 22:34:05 at -04:30 is 03:04:05 on the next day. The tenth
  // fraction digit in the last form is dropped, not rounded up.
  const std::string_view forms[] = {
      "2024-01-02T03:04:05.120Z",       "2024-01-02t03:04:05.12z",       "2024-01-02 03:04:05.120000Z",
      "2024-01-02T03:04:05.120UTC",     "2024-01-02T03:04:05.120utc",    "2024-01-02T05:04:05.120+02:00",
      "2024-01-01T22:34:05.120-04:30",  "2024-01-02T05:04:05.120+0200",  "2024-01-02T05:04:05.120+02",
      "2024-01-02T03:04:05.1200000009Z",
  };
  for (const auto form : forms) {
    const auto parsed = UtcTime::parse(form);
    ASSERT_TRUE(parsed) << form;
    EXPECT_EQ(*parsed, expected) << form;
  }
  EXPECT_EQ(UtcTime::parse("2024-01-02T05:04:05+02:00")->to_string(), "2024-01-02T03:04:05Z");
}

TEST(UtcTime, RejectsMalformedText) {
  const std::string_view bad[] = {
      "", "2024-01-02", "2024-01-02T03:04:05", "2024-01-02T03:04Z", "2024-13-02T03:04:05Z",
      "2023-02-29T03:04:05Z", "2024-01-02T24:00:00Z", "2024-01-02T03:60:00Z", "2024-01-02T03:04:60Z",
      "2024-01-02T03:04:05.Z", "2024-01-02X03:04:05Z", "2024-01-02T03:04:05+2:00", "2024-01-02T03:04:05 Z",
      "24-01-02T03:04:05Z", "2024-01-02T03:04:05Zjunk", "+2024-01-02T03:04:05Z",
  };
  for (const auto text : bad) EXPECT_FALSE(UtcTime::parse(text)) << text;
  EXPECT_TRUE(UtcTime::parse("2024-02-29T00:00:00Z"));
}

TEST(UtcTime, ArithmeticCarriesAcrossSeconds) {
  const UtcTime t = UtcTime::from_unix(kBase, 900'000'000);
  // 900 ms + 250 ms is 1150 ms, so one second carries; below, 900 - 950 borrows one and leaves 950
  // ms.
  EXPECT_EQ(t + std::chrono::milliseconds(250), UtcTime::from_unix(kBase + 1, 150'000'000));
  EXPECT_EQ(t - std::chrono::milliseconds(950), UtcTime::from_unix(kBase - 1, 950'000'000));
  EXPECT_EQ(UtcTime::from_unix(kBase + 2) - t, std::chrono::milliseconds(1100));
  // So many seconds overflow a 64-bit nanosecond count, and the difference saturates instead of
  // wrapping.
  EXPECT_EQ(UtcTime::from_unix(std::numeric_limits<std::int64_t>::max()) - UtcTime::from_unix(0),
            std::chrono::nanoseconds::max());
}

}  // namespace
}  // namespace zarn
