#pragma once
// The network-interface table of the telemetry sampler: the interfaces listed once when the
// sampler is built, each with its byte totals as of the latest and the previous refresh, and
// the traffic sums and rates between the two.

#include <cstdint>
#include <optional>
#include <vector>

#include "src/telemetry/net_dev.hpp"

namespace zarn::telemetry {

struct NetworkSample {
  std::uint64_t rx_bytes = 0;  // summed over every listed interface, loopback included
  std::uint64_t tx_bytes = 0;
  std::optional<double> rx_bytes_per_sec;  // none without an elapsed time above 0
  std::optional<double> tx_bytes_per_sec;
  bool operator==(const NetworkSample&) const = default;
};

// Not thread-safe; the sampler guards it.
class NetworkCounterTable {
 public:
  // The interfaces to follow, with their totals as both the latest and the previous ones.
  explicit NetworkCounterTable(const std::vector<InterfaceCounters>& listed);

  // Moves each listed interface's latest totals to the previous ones and takes its current
  // totals from `current`. An interface missing from `current` keeps its totals (no traffic);
  // an interface that appeared after listing is not followed.
  void refresh(const std::vector<InterfaceCounters>& current);

  // Totals and, when `elapsed_seconds` is above 0, rates over the last refresh. A counter that
  // went down (reset or wrapped) counts as no traffic; sums stop at the largest 64-bit value.
  NetworkSample sample(std::optional<double> elapsed_seconds) const;

 private:
  struct Entry {
    InterfaceCounters latest;
    std::uint64_t previous_rx = 0;
    std::uint64_t previous_tx = 0;
  };
  std::vector<Entry> entries_;
};

}  // namespace zarn::telemetry
