#include "src/telemetry/net_dev.hpp"

#include "core/text/text.hpp"
#include "src/telemetry/proc_text.hpp"

namespace zarn::telemetry {
namespace {

// After "name:" come 8 receive columns, then 8 transmit columns; bytes lead each group.
constexpr std::size_t kRxBytes = 0;
constexpr std::size_t kTxBytes = 8;

}  // namespace

std::vector<InterfaceCounters> parse_net_dev(std::string_view text) {
  std::vector<InterfaceCounters> interfaces;
  for (const std::string_view line : text::split_lines(text)) {
    // Interface names cannot hold a colon, so the first one ends the name; the two header
    // lines have none.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = text::trim_ascii(line.substr(0, colon));
    const auto fields = proc_text::split_fields(line.substr(colon + 1));
    if (name.empty() || fields.size() <= kTxBytes) continue;
    const auto rx = proc_text::parse_u64(fields[kRxBytes]);
    const auto tx = proc_text::parse_u64(fields[kTxBytes]);
    if (!rx || !tx) continue;
    interfaces.push_back({.name = std::string(name), .rx_bytes = *rx, .tx_bytes = *tx});
  }
  return interfaces;
}

}  // namespace zarn::telemetry
