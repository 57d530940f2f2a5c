// The sampler's state between samples: CPU usage and traffic rates over the time since the
// previous sample, measured on a tree of /proc and /sys files that the test rewrites.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <string>

#include "src/telemetry/host_sampler.hpp"
#include "src/telemetry/network_counters.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::telemetry {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(NetworkCounterTable, TotalsDeltasAndRates) {
  NetworkCounterTable table({{.name = "lo", .rx_bytes = 100, .tx_bytes = 100}, {.name = "eth0", .rx_bytes = 1000, .tx_bytes = 50}});
  // The list given to the constructor is the baseline. Without an elapsed time there are totals
  // but no rates.
  EXPECT_EQ(table.sample(std::nullopt), (NetworkSample{.rx_bytes = 1100, .tx_bytes = 150}));

  // eth0 received 1000 bytes; lo's counter was reset; wlan0 appeared after listing.
  table.refresh({{.name = "eth0", .rx_bytes = 2000, .tx_bytes = 50},
                 {.name = "lo", .rx_bytes = 10, .tx_bytes = 300},
                 {.name = "wlan0", .rx_bytes = 5000, .tx_bytes = 5000}});
  // Interfaces are matched by name, not position. Over 2 seconds eth0's 1000 received bytes give
  // 500 per second. The drop of lo from 100 to 10 counts as no traffic, while its 200 sent bytes
  // give 100 per second. wlan0 adds nothing, not even to the totals.
  EXPECT_EQ(table.sample(2.0),
            (NetworkSample{.rx_bytes = 2010, .tx_bytes = 350, .rx_bytes_per_sec = 500.0, .tx_bytes_per_sec = 100.0}));
  EXPECT_EQ(table.sample(0.0), (NetworkSample{.rx_bytes = 2010, .tx_bytes = 350})) << "no time passed: no rates";

  // An interface that vanished keeps its totals and shows no traffic.
  table.refresh({{.name = "lo", .rx_bytes = 10, .tx_bytes = 300}});
  // The totals still hold eth0's last 2000 received bytes: 2000 + 10 = 2010.
  EXPECT_EQ(table.sample(1.0),
            (NetworkSample{.rx_bytes = 2010, .tx_bytes = 350, .rx_bytes_per_sec = 0.0, .tx_bytes_per_sec = 0.0}));
}

// Plain unsigned addition of two kMax values would wrap to kMax - 1; both the totals and the
// traffic behind the rates must stay at kMax instead.
TEST(NetworkCounterTable, SumsStopAtTheLargestValue) {
  NetworkCounterTable table({{.name = "a", .rx_bytes = 0, .tx_bytes = 0}, {.name = "b", .rx_bytes = 0, .tx_bytes = 0}});
  table.refresh({{.name = "a", .rx_bytes = kMax, .tx_bytes = 1}, {.name = "b", .rx_bytes = kMax, .tx_bytes = 1}});
  const NetworkSample sample = table.sample(1.0);
  EXPECT_EQ(sample.rx_bytes, kMax);
  EXPECT_EQ(sample.rx_bytes_per_sec, static_cast<double>(kMax));
  EXPECT_EQ(sample.tx_bytes, 2u);
  // With no interfaces but a known elapsed time, the rates are 0.0 and not none.
  EXPECT_TRUE(NetworkCounterTable({}).sample(1.0) == (NetworkSample{.rx_bytes_per_sec = 0.0, .tx_bytes_per_sec = 0.0}));
}

// A /proc and /sys tree in a fresh temporary directory: the sys part copied from the fixtures.
class HostTree {
 public:
  // Only the sys part is filled here; a test writes the proc files it needs, and those it leaves
  // out do not exist.
  HostTree() { fs::copy(fs::path(ZARN_FIXTURES_DIR) / "telemetry/sys", dir_ / "sys", fs::copy_options::recursive); }

  void write(const std::string& relative, const std::string& text) const {
    test_support::write_file(dir_ / "proc" / relative, text);
  }

  // The sampler gets the address of the test's clock, so moving the clock forward is seen at the
  // next read. The clock must outlive the sampler, and a null pointer will do only while the time
  // is never asked for.
  HostSources sources(steady_clock::time_point* clock) const {
    return {.proc_root = dir_ / "proc", .sys_root = dir_ / "sys", .monotonic_now = [clock] { return *clock; }};
  }

 private:
  test_support::TempDir dir_;
};

// After the colon, the first column is bytes received and the ninth is bytes sent. lo stays at 500
// for both, so it adds to the totals but never to the rates.
std::string net_dev(std::uint64_t eth0_rx, std::uint64_t eth0_tx) {
  return "Inter-|   Receive |  Transmit\n face |bytes packets|bytes packets\n"
         "    lo: 500 5 0 0 0 0 0 0 500 5 0 0 0 0 0 0\n"
         "  eth0: " + std::to_string(eth0_rx) + " 9 0 0 0 0 0 0 " + std::to_string(eth0_tx) + " 9 0 0 0 0 0 0\n";
}

TEST(HostTelemetrySampler, SamplingTwiceGivesUsageAndRatesSinceThePreviousSample) {
  HostTree tree;
  tree.write("stat", "cpu 100 0 100 800 0 0 0 0 0 0\ncpu0 50 0 50 400\ncpu1 50 0 50 400\n");
  tree.write("net/dev", net_dev(1000, 1000));
  tree.write("meminfo", "MemTotal: 16777216 kB\nMemAvailable: 4194304 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
  tree.write("loadavg", "0.50 0.25 0.10 1/100 42\n");
  steady_clock::time_point clock{};
  // The files are written first because the sampler takes its baseline on construction: 1000
  // ticks, 800 of them idle.
  HostTelemetrySampler sampler(tree.sources(&clock));

  // First sample: 300 of 1000 ticks busy since the sampler was built; totals but no rates.
  tree.write("stat", "cpu 250 0 250 1500 0 0 0 0 0 0\ncpu0 1 1 1 1\ncpu1 1 1 1 1\n");
  // The total is now 2000 ticks with 1500 idle, so 700 of the 1000 new ones were idle and usage is
  // 30%.
  const HostReadings first = sampler.read();
  EXPECT_EQ(first.cpu_usage_percent, 30.0);
  EXPECT_EQ(first.logical_cpus, 2u);
  // The core count comes from the copied sys files, so it need not agree with the two CPUs listed
  // in stat.
  EXPECT_EQ(first.physical_cores, 8u);
  EXPECT_EQ(first.memory.total_bytes, 16ull << 30);
  EXPECT_EQ(first.memory.available_bytes, 4ull << 30);
  EXPECT_EQ(first.load, (LoadAverages{.one = 0.5, .five = 0.25, .fifteen = 0.1}));
  EXPECT_EQ(first.network, (NetworkSample{.rx_bytes = 1500, .tx_bytes = 1500}));

  // Two seconds later 1,000,000 bytes were received and 4,000 sent.
  clock += std::chrono::seconds(2);
  tree.write("stat", "cpu 450 0 450 1600 0 0 0 0 0 0\ncpu0 1 1 1 1\ncpu1 1 1 1 1\n");
  tree.write("net/dev", net_dev(1'001'000, 5000));
  // Usage is measured from the first read, not from construction: 500 new ticks, 100 of them idle,
  // give 80%. The rates are 1,000,000 / 2 and 4,000 / 2.
  const HostReadings second = sampler.read();
  EXPECT_EQ(second.cpu_usage_percent, 80.0);
  EXPECT_EQ(second.network, (NetworkSample{.rx_bytes = 1'001'500, .tx_bytes = 5500, .rx_bytes_per_sec = 500000.0,
                                           .tx_bytes_per_sec = 2000.0}));

  // No tick and no time passed: no usage and no rates.
  const HostReadings third = sampler.read();
  EXPECT_EQ(third.cpu_usage_percent, std::nullopt);
  EXPECT_EQ(third.network.rx_bytes_per_sec, std::nullopt);
  clock += std::chrono::milliseconds(500);
  tree.write("stat", "cpu 500 0 500 1700 0 0 0 0 0 0\n");
  // The total rose from 2500 to 2700 ticks and idle from 1600 to 1700, so half the new ticks were
  // busy. The read in between, with no new ticks, left nothing behind that disturbs this.
  EXPECT_EQ(sampler.read().cpu_usage_percent, 50.0);
}

TEST(HostTelemetrySampler, MissingFilesGiveNoneAndNoRates) {
  HostTree tree;
  // Just the path is used here, so no clock is needed.
  fs::remove_all(fs::path(tree.sources(nullptr).sys_root));
  steady_clock::time_point clock{};
  HostTelemetrySampler sampler(tree.sources(&clock));
  clock += std::chrono::seconds(1);
  sampler.read();
  clock += std::chrono::seconds(1);
  // Time has passed since the previous read, so the empty interface list gives rates of 0.0, while
  // the values that come from missing files are none.
  const HostReadings readings = sampler.read();
  EXPECT_EQ(readings.cpu_usage_percent, std::nullopt);
  EXPECT_EQ(readings.logical_cpus, std::nullopt);
  EXPECT_EQ(readings.physical_cores, std::nullopt);
  EXPECT_EQ(readings.memory, MemInfo{});
  EXPECT_EQ(readings.load, LoadAverages{});
  EXPECT_EQ(readings.network, (NetworkSample{.rx_bytes_per_sec = 0.0, .tx_bytes_per_sec = 0.0}));
}

// Real figures vary, so only their presence is checked. CPU usage is left out because it is none
// when no tick falls between construction and the read.
TEST(HostTelemetrySampler, ReadsThisMachine) {
  HostTelemetrySampler sampler;
  const HostReadings readings = sampler.read();
  EXPECT_TRUE(readings.logical_cpus.has_value());
  EXPECT_TRUE(readings.memory.total_bytes.has_value());
  EXPECT_TRUE(readings.memory.available_bytes.has_value());
  EXPECT_TRUE(readings.load.one.has_value());
}

}  // namespace
}  // namespace zarn::telemetry
