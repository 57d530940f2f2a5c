#pragma once
// Parser of /proc/net/dev: the received and transmitted byte totals of every interface.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::telemetry {

struct InterfaceCounters {
  std::string name;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  bool operator==(const InterfaceCounters&) const = default;
};

// The interfaces in file order; a line whose byte columns do not scan is left out.
std::vector<InterfaceCounters> parse_net_dev(std::string_view text);

}  // namespace zarn::telemetry
