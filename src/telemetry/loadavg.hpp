#pragma once
// Parser of /proc/loadavg: the 1, 5 and 15 minute load averages.

#include <optional>
#include <string_view>

namespace zarn::telemetry {

// Each average is none when its field is missing or not a number.
struct LoadAverages {
  std::optional<double> one;
  std::optional<double> five;
  std::optional<double> fifteen;
  bool operator==(const LoadAverages&) const = default;
};

LoadAverages parse_loadavg(std::string_view text);

}  // namespace zarn::telemetry
