/*
 * Converts between RFC 3339 text and UTC instants, and does the arithmetic on them. Parsing walks
 * a Cursor over the text, checks the ranges, turns the date into a day count and subtracts the
 * zone offset. Formatting goes the other way, from seconds to days and then to a civil date. The
 * two calendar functions are inverses and must change together. Results are built through
 * from_unix, which keeps the nanoseconds below one second.
 */
#include "core/types/utc_time.hpp"

#include <fmt/format.h>

#include <ctime>
#include <limits>

namespace zarn {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so that a leap day falls at the end of the year; January and
  // February belong to the year before.
  y -= m <= 2;
  // Rounds down for negative years too: -1 gives era -1 and year 399 within it, where plain
  // division would give era 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. For 1970-01-01 the year is 1969, era 4, year of era 369
  // and day of year 306, so doe is 135080, and 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

constexpr Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term matters on the final day of an
  // era: 146096 gives 145999 / 365 = 399, while without it 146000 / 365 would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

// The month must be 1 to 12, as it indexes the table. Century years need the 400 rule: February
// has 28 days in 1900 and 29 in 2000.
constexpr unsigned days_in_month(std::int64_t year, unsigned month) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// A tiny cursor over the input for the fixed-width fields of RFC 3339.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  // On failure neither the position nor the output changes.
  bool digits(std::size_t count, unsigned& out) {
    if (text_.size() - pos_ < count) return false;
    unsigned value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    pos_ += count;
    out = value;
    return true;
  }
  // Moves only on a match, so callers can try alternatives in turn or ignore the result for an
  // optional character.
  bool literal(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  std::optional<char> peek() const {
    return pos_ < text_.size() ? std::optional<char>(text_[pos_]) : std::nullopt;
  }
  // Call only after peek has shown a character: past the end, the subtraction in digits would wrap
  // and rest would throw.
  void advance() { ++pos_; }
  std::string_view rest() const { return text_.substr(pos_); }
  bool done() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Offset east of UTC in seconds, from the text after the time.
std::optional<std::int64_t> parse_offset(Cursor& c) {
  // The whole remainder is compared, so text after "Z" or "UTC" makes the parse fail.
  const auto rest = c.rest();
  if (rest == "Z" || rest == "z" || iequals(rest, "UTC")) return 0;
  const auto sign_char = c.peek();
  if (!sign_char || (*sign_char != '+' && *sign_char != '-')) return std::nullopt;
  c.advance();
  unsigned hours = 0, minutes = 0;
  if (!c.digits(2, hours)) return std::nullopt;
  if (!c.done()) {
    // The colon is optional, but minutes must follow it: "+05", "+0530" and "+05:30" pass, "+05:"
    // does not.
    c.literal(':');
    if (!c.digits(2, minutes)) return std::nullopt;
  }
  if (!c.done() || hours > 23 || minutes > 59) return std::nullopt;
  // "-05:30" gives 5 * 3600 + 30 * 60 = 19800, returned as -19800.
  const std::int64_t seconds = static_cast<std::int64_t>(hours) * 3600 + minutes * 60;
  return *sign_char == '-' ? -seconds : seconds;
}

}  // namespace

UtcTime UtcTime::now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return from_unix(ts.tv_sec, static_cast<std::uint32_t>(ts.tv_nsec));
}

std::optional<UtcTime> UtcTime::parse(std::string_view text) {
  Cursor c(text);
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!c.digits(4, year) || !c.literal('-') || !c.digits(2, month) || !c.literal('-') ||
      !c.digits(2, day)) {
    return std::nullopt;
  }
  if (!(c.literal('T') || c.literal('t') || c.literal(' '))) return std::nullopt;
  if (!c.digits(2, hour) || !c.literal(':') || !c.digits(2, minute) || !c.literal(':') ||
      !c.digits(2, second)) {
    return std::nullopt;
  }
  std::uint32_t nanos = 0;
  if (c.literal('.')) {
    std::size_t count = 0;
    while (c.peek() && *c.peek() >= '0' && *c.peek() <= '9') {
      // Digits past the ninth are still consumed and counted but not added, so the value stays
      // below one second and fits 32 bits. The loop further down pads short fractions: ".5"
      // becomes 500000000.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(*c.peek() - '0');
      ++count;
      c.advance();
    }
    if (count == 0) return std::nullopt;
    for (std::size_t i = count; i < 9; ++i) nanos *= 10;
  }
  const auto offset = parse_offset(c);
  if (!offset) return std::nullopt;
  // The month is checked before days_in_month uses it. A second of 60 is refused, so leap seconds
  // do not parse.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  // The offset is east of UTC and so is subtracted: 1970-01-01T02:00:00+02:00 gives 7200 - 7200 =
  // 0. Working in seconds lets the result cross into another day or year.
  const std::int64_t seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 +
                               minute * 60 + second - *offset;
  return from_unix(seconds, nanos);
}

// Writes `value` as exactly `width` digits, leading zeros included; `value` has no more.
static char* put_digits(char* at, std::uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return at + width;
}

// Written by hand rather than through the formatting library: a heartbeat and the status file
// carry dozens of time stamps, and this is several times cheaper. Years outside 0000-9999 (only
// reachable by arithmetic far from now) keep the library's sign and width rules.
static std::string format_time(std::int64_t seconds, std::uint32_t nanos, bool all_digits) {
  std::int64_t days = seconds / 86400;
  std::int64_t rem = seconds % 86400;
  // Division truncates towards zero, so times before 1970 need a step down: -1 becomes day -1 with
  // 86399 seconds left, printed as 1969-12-31T23:59:59Z.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const Civil date = civil_from_days(days);
  // Room for the extremes: a 64-bit second count reaches years of 12 digits and a sign, and the
  // rest takes 26 characters.
  char buffer[64];
  char* at = buffer;
  if (date.year >= 0 && date.year <= 9999) {
    at = put_digits(at, static_cast<std::uint64_t>(date.year), 4);
  } else {
    at = fmt::format_to(at, "{:04}", date.year);
  }
  *at++ = '-';
  at = put_digits(at, date.month, 2);
  *at++ = '-';
  at = put_digits(at, date.day, 2);
  *at++ = 'T';
  at = put_digits(at, static_cast<std::uint64_t>(rem / 3600), 2);
  *at++ = ':';
  at = put_digits(at, static_cast<std::uint64_t>(rem / 60 % 60), 2);
  *at++ = ':';
  at = put_digits(at, static_cast<std::uint64_t>(rem % 60), 2);
  if (all_digits) {
    *at++ = '.';
    at = put_digits(at, nanos, 9);
  } else if (nanos != 0) {
    *at++ = '.';
    // 500000000 prints as .500, 250000 as .000250 and 1500 as .000001500.
    if (nanos % 1'000'000 == 0) {
      at = put_digits(at, nanos / 1'000'000, 3);
    } else if (nanos % 1'000 == 0) {
      at = put_digits(at, nanos / 1'000, 6);
    } else {
      at = put_digits(at, nanos, 9);
    }
  }
  *at++ = 'Z';
  return std::string(buffer, at);
}

std::string UtcTime::to_string() const { return format_time(seconds_, nanos_, false); }
std::string UtcTime::to_string_nanos() const { return format_time(seconds_, nanos_, true); }

UtcTime UtcTime::operator+(std::chrono::nanoseconds d) const {
  const std::int64_t count = d.count();
  std::int64_t seconds = seconds_ + count / kNanosPerSecond;
  // The remainder has the sign of the duration, so the sum lies between -999999999 and 1999999998
  // and one carry is enough. Adding -0.5 s to 0.2 s gives -300000000, which becomes 700000000 with
  // one second less.
  std::int64_t nanos = static_cast<std::int64_t>(nanos_) + count % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --seconds;
  } else if (nanos >= kNanosPerSecond) {
    nanos -= kNanosPerSecond;
    ++seconds;
  }
  return from_unix(seconds, static_cast<std::uint32_t>(nanos));
}

std::chrono::nanoseconds UtcTime::operator-(const UtcTime& other) const {
  // The spare second leaves room for the nanosecond difference, so the final sum cannot overflow.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / kNanosPerSecond - 1;
  const std::int64_t seconds = seconds_ - other.seconds_;
  if (seconds > kMaxSeconds) return std::chrono::nanoseconds::max();
  if (seconds < -kMaxSeconds) return std::chrono::nanoseconds::min();
  return std::chrono::nanoseconds(seconds * kNanosPerSecond + static_cast<std::int64_t>(nanos_) -
                                  static_cast<std::int64_t>(other.nanos_));
}

}  // namespace zarn
