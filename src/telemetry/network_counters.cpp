/*
 * Follows a fixed set of network interfaces and turns their running byte totals into sums and
 * rates. The constructor fixes the set, refresh() shifts the totals by one step and sample() reads
 * the result without changing it. Calling refresh() twice before sample() loses the first
 * interval's traffic from the rates.
 */
#include "src/telemetry/network_counters.hpp"

#include <algorithm>

#include "src/telemetry/telemetry_math.hpp"

namespace zarn::telemetry {
namespace {

// A drop from 9 to 5 gives 0, where unsigned subtraction would give a number near 2^64.
std::uint64_t delta(std::uint64_t previous, std::uint64_t latest) { return latest >= previous ? latest - previous : 0; }

}  // namespace

NetworkCounterTable::NetworkCounterTable(const std::vector<InterfaceCounters>& listed) {
  entries_.reserve(listed.size());
  for (const InterfaceCounters& counters : listed) {
    entries_.push_back({.latest = counters, .previous_rx = counters.rx_bytes, .previous_tx = counters.tx_bytes});
  }
}

void NetworkCounterTable::refresh(const std::vector<InterfaceCounters>& current) {
  for (Entry& entry : entries_) {
    // Saved before the lookup, so an interface that is not found ends with equal totals and a
    // difference of 0.
    entry.previous_rx = entry.latest.rx_bytes;
    entry.previous_tx = entry.latest.tx_bytes;
    const auto found = std::find_if(current.begin(), current.end(),
                                    [&](const InterfaceCounters& c) { return c.name == entry.latest.name; });
    if (found != current.end()) entry.latest = *found;
  }
}

NetworkSample NetworkCounterTable::sample(std::optional<double> elapsed_seconds) const {
  NetworkSample sample;
  std::uint64_t rx_delta = 0;
  std::uint64_t tx_delta = 0;
  for (const Entry& entry : entries_) {
    sample.rx_bytes = saturating_add(sample.rx_bytes, entry.latest.rx_bytes);
    sample.tx_bytes = saturating_add(sample.tx_bytes, entry.latest.tx_bytes);
    // Differences are taken per interface before summing, so one that was reset cannot cancel the
    // traffic of the others.
    rx_delta = saturating_add(rx_delta, delta(entry.previous_rx, entry.latest.rx_bytes));
    tx_delta = saturating_add(tx_delta, delta(entry.previous_tx, entry.latest.tx_bytes));
  }
  // Also keeps the division from a zero divisor; 3000 bytes over 2 seconds give 1500 per second.
  if (elapsed_seconds && *elapsed_seconds > 0) {
    sample.rx_bytes_per_sec = static_cast<double>(rx_delta) / *elapsed_seconds;
    sample.tx_bytes_per_sec = static_cast<double>(tx_delta) / *elapsed_seconds;
  }
  return sample;
}

}  // namespace zarn::telemetry
