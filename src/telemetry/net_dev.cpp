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
  for (auto line = text::next_line(text); line; line = text::next_line(text)) {
    // Interface names cannot hold a colon, so the first one ends the name; the two header
    // lines have none.
    const std::size_t colon = line->find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = text::trim_ascii(line->substr(0, colon));
    std::string_view columns = line->substr(colon + 1);
    std::optional<std::uint64_t> rx;
    std::optional<std::uint64_t> tx;
    for (std::size_t column = 0; column <= kTxBytes; ++column) {
      const std::string_view field = proc_text::next_field(columns);
      if (column == kRxBytes) rx = proc_text::parse_u64(field);
      if (column == kTxBytes) tx = proc_text::parse_u64(field);
    }
    if (name.empty() || !rx || !tx) continue;
    interfaces.push_back({.name = std::string(name), .rx_bytes = *rx, .tx_bytes = *tx});
  }
  return interfaces;
}

}  // namespace zarn::telemetry
