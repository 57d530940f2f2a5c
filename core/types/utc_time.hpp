#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarn {

// A UTC instant with nanosecond resolution, held as whole seconds since the Unix epoch and
// the nanoseconds within that second (a 64-bit nanosecond count would not reach outside
// 1677-2262).
class UtcTime {
 public:
  constexpr UtcTime() = default;  // the Unix epoch

  // `nanos` above 999999999 carries into the seconds.
  static constexpr UtcTime from_unix(std::int64_t seconds, std::uint32_t nanos = 0) {
    UtcTime t;
    t.seconds_ = seconds + nanos / 1'000'000'000;
    t.nanos_ = nanos % 1'000'000'000;
    return t;
  }
  static UtcTime now();

  // RFC 3339: a date, "T", "t" or a space, the time with optional fraction (any number of
  // digits; those past the ninth are dropped), then "Z", "z", "UTC" in any case, or a signed
  // offset "+hh:mm" / "+hhmm" / "+hh". The instant is converted to UTC.
  static std::optional<UtcTime> parse(std::string_view text);

  constexpr std::int64_t unix_seconds() const noexcept { return seconds_; }
  constexpr std::uint32_t subsec_nanos() const noexcept { return nanos_; }

  // "YYYY-MM-DDThh:mm:ss" then no fraction when the nanoseconds are 0, else 3, 6 or 9 digits,
  // whichever is the fewest that hold them exactly, then "Z".
  std::string to_string() const;
  // The same with always nine fraction digits.
  std::string to_string_nanos() const;

  UtcTime operator+(std::chrono::nanoseconds d) const;
  UtcTime operator-(std::chrono::nanoseconds d) const { return *this + (-d); }
  // `*this - other`, saturating at the limits of nanoseconds.
  std::chrono::nanoseconds operator-(const UtcTime& other) const;

  friend constexpr auto operator<=>(const UtcTime&, const UtcTime&) = default;

 private:
  std::int64_t seconds_ = 0;
  std::uint32_t nanos_ = 0;
};

}  // namespace zarn
