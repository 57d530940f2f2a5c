// The parsers of /proc and /sys text, on texts taken from a real machine and on malformed ones,
// and the disk measurement.

#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "src/telemetry/cpu_topology.hpp"
#include "src/telemetry/disk_capacity.hpp"
#include "src/telemetry/loadavg.hpp"
#include "src/telemetry/meminfo.hpp"
#include "src/telemetry/net_dev.hpp"
#include "src/telemetry/proc_stat.hpp"
#include "src/telemetry/proc_text.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wire_testing.hpp"

namespace zarn::telemetry {
namespace {

const std::string kFixtures = std::string(ZARN_FIXTURES_DIR) + "/telemetry/";

std::string fixture(const std::string& name) { return test_support::read_fixture("telemetry/" + name); }

constexpr std::uint64_t KiB = 1024;

TEST(ProcStat, RealMachineText) {
  const ProcStat stat = parse_proc_stat(fixture("proc_stat.txt"));
  // cpu  138974 0 42436 895818 414 0 891 0 0 0
  ASSERT_TRUE(stat.cpu.has_value());
  EXPECT_EQ(stat.cpu->busy, 138974u + 42436u + 891u);
  EXPECT_EQ(stat.cpu->total, 138974u + 42436u + 891u + 895818u + 414u);
  EXPECT_EQ(stat.logical_cpus, 8u);
}

TEST(ProcStat, MalformedAndOldTexts) {
  struct Case {
    std::string text;
    std::optional<CpuTimes> cpu;
    std::optional<std::uint32_t> logical_cpus;
  };
  const std::vector<Case> cases = {
      {fixture("proc_stat_truncated.txt"), std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"cpu 1 2 x 4 5\ncpu0 1 2 3 4\n", std::nullopt, 1},
      {"cpu -1 2 3 4\n", std::nullopt, std::nullopt},
      // Kernels before 2.6 write only user, nice, system and idle.
      {"cpu 10 0 5 85\ncpu0 10 0 5 85\ncpu1 0 0 0 0\n", CpuTimes{.busy = 15, .total = 100}, 2},
      // Guest columns are inside user time already and are not counted twice.
      {"cpu 10 0 5 80 5 1 1 1 7 7\n", CpuTimes{.busy = 18, .total = 103}, std::nullopt},
      {"cpu 18446744073709551615 1 0 0\n", std::nullopt, std::nullopt},
      {"cpu0 1 1 1 1\ncpux 1 1 1 1\ncpu 1 1 1 1\n", CpuTimes{.busy = 3, .total = 4}, 1},
  };
  for (const Case& c : cases) {
    const ProcStat stat = parse_proc_stat(c.text);
    EXPECT_EQ(stat.cpu, c.cpu) << c.text;
    EXPECT_EQ(stat.logical_cpus, c.logical_cpus) << c.text;
  }
}

TEST(ProcStat, UsageBetweenTwoReadings) {
  const CpuTimes before{.busy = 100, .total = 1000};
  EXPECT_EQ(cpu_usage_percent(before, {.busy = 150, .total = 1100}), 50.0);
  EXPECT_EQ(cpu_usage_percent(before, {.busy = 100, .total = 1100}), 0.0);
  EXPECT_EQ(cpu_usage_percent(before, {.busy = 200, .total = 1100}), 100.0);
  EXPECT_EQ(cpu_usage_percent(before, before), std::nullopt) << "no tick passed";
  EXPECT_EQ(cpu_usage_percent(before, {.busy = 50, .total = 1100}), std::nullopt) << "busy went backwards";
  EXPECT_EQ(cpu_usage_percent(before, {.busy = 100, .total = 900}), std::nullopt) << "total went backwards";
}

TEST(MemInfo, RealMachineText) {
  const MemInfo info = parse_meminfo(fixture("meminfo.txt"));
  EXPECT_EQ(info.total_bytes, 24682084 * KiB);
  EXPECT_EQ(info.available_bytes, 24200596 * KiB);
  EXPECT_EQ(info.swap_total_bytes, 0u);
  EXPECT_EQ(info.swap_free_bytes, 0u);
}

TEST(MemInfo, MalformedFieldsGiveNone) {
  EXPECT_EQ(parse_meminfo(fixture("meminfo_malformed.txt")), MemInfo{});
  EXPECT_EQ(parse_meminfo(""), MemInfo{});
  const MemInfo partial = parse_meminfo("MemTotal: 16 kB\nSwapFree: 99999999999999999 kB\nSwapTotal: 8 kB\n");
  EXPECT_EQ(partial, (MemInfo{.total_bytes = 16 * KiB, .swap_total_bytes = 8 * KiB})) << "overflow of the byte count";
}

TEST(LoadAverage, RealAndMalformedTexts) {
  EXPECT_EQ(parse_loadavg(fixture("loadavg.txt")), (LoadAverages{.one = 2.12, .five = 2.67, .fifteen = 1.62}));
  EXPECT_EQ(parse_loadavg(fixture("loadavg_malformed.txt")), LoadAverages{.one = 0.5});
  EXPECT_EQ(parse_loadavg(""), LoadAverages{});
  EXPECT_EQ(parse_loadavg("1.5 x"), LoadAverages{.one = 1.5});
}

TEST(NetDev, RealMachineText) {
  const std::vector<InterfaceCounters> expected = {
      {.name = "lo", .rx_bytes = 3267, .tx_bytes = 3267},
      {.name = "ifb0", .rx_bytes = 0, .tx_bytes = 0},
      {.name = "ifb1", .rx_bytes = 0, .tx_bytes = 0},
      {.name = "eth0", .rx_bytes = 30469462, .tx_bytes = 69257},
  };
  EXPECT_EQ(parse_net_dev(fixture("net_dev.txt")), expected);
}

TEST(NetDev, MalformedLinesAreLeftOut) {
  // Too few columns, a non-number, an empty name and a total beyond 64 bits are dropped.
  const std::vector<InterfaceCounters> expected = {{.name = "lo", .rx_bytes = 10, .tx_bytes = 20}};
  EXPECT_EQ(parse_net_dev(fixture("net_dev_malformed.txt")), expected);
  EXPECT_TRUE(parse_net_dev("").empty());
}

TEST(ProcText, FieldsAreTakenOffTheFront) {
  std::string_view rest = " \tcpu  12\v34\n";
  EXPECT_EQ(proc_text::next_field(rest), "cpu");
  EXPECT_EQ(proc_text::next_field(rest), "12");
  EXPECT_EQ(proc_text::next_field(rest), "34");
  EXPECT_EQ(proc_text::next_field(rest), "");
  EXPECT_EQ(proc_text::next_field(rest), "");
}

TEST(KeptOpenFile, EachReadIsTheWholeFileAsItIsNow) {
  test_support::TempDir dir;
  const auto path = dir / "stat";
  proc_text::KeptOpenFile file(path);
  std::string buffer;
  EXPECT_EQ(file.read(buffer), std::nullopt) << "not there yet";
  const std::string long_text(20'000, 'x');
  test_support::write_file(path, long_text);
  EXPECT_EQ(file.read(buffer), long_text);
  // The buffer still holds the longer text: only what this read found counts.
  test_support::write_file(path, "cpu 1 2 3\n");
  EXPECT_EQ(file.read(buffer), "cpu 1 2 3\n");
  // A kernel file, generated afresh for each read from its start.
  proc_text::KeptOpenFile uptime("/proc/uptime");
  const auto first = uptime.read(buffer);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->empty());
  EXPECT_TRUE(uptime.read(buffer));
}

TEST(DiskCapacity, MeasuresTheMountHoldingTheDirectory) {
  struct statvfs root {};
  ASSERT_EQ(::statvfs("/", &root), 0);
  const DiskCapacity capacity = disk_capacity_for("/");
  EXPECT_EQ(capacity.total_bytes, std::uint64_t{root.f_blocks} * root.f_frsize);
  ASSERT_TRUE(capacity.available_bytes.has_value());
  EXPECT_LE(*capacity.available_bytes, *capacity.total_bytes);

  // A cache root that does not exist yet is measured on the mount that will hold it.
  EXPECT_EQ(disk_capacity_for("/zarn-absent/models").total_bytes, capacity.total_bytes);
  EXPECT_EQ(disk_capacity_for("relative/models"), DiskCapacity{});
  EXPECT_EQ(disk_capacity_for(""), DiskCapacity{});
}

TEST(CpuTopology, CpuLists) {
  using List = std::vector<std::uint32_t>;
  struct Case {
    std::string text;
    std::optional<List> cpus;
  };
  const std::vector<Case> cases = {
      {"0-7\n", List{0, 1, 2, 3, 4, 5, 6, 7}},
      {"0,4", List{0, 4}},
      {"8-9,0-1,1", List{0, 1, 8, 9}},
      {"5", List{5}},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"3-1", std::nullopt},
      {"0-", std::nullopt},
      {"1,,2", std::nullopt},
      {"a-b", std::nullopt},
      {"0-4294967295", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_cpu_list(c.text), c.cpus) << c.text;
}

TEST(CpuTopology, PhysicalCores) {
  // Two cores with two threads each: the threads of a core share one list.
  EXPECT_EQ(count_physical_cores({"0,2\n", "1,3\n", "0,2\n", "1,3\n"}), 2u);
  EXPECT_EQ(count_physical_cores({"0-1", "0-1", "2", "3"}), 3u);
  EXPECT_EQ(count_physical_cores({"0", std::nullopt}), std::nullopt);
  EXPECT_EQ(count_physical_cores({"0", "junk"}), std::nullopt);
  EXPECT_EQ(count_physical_cores({}), std::nullopt);

  EXPECT_EQ(read_physical_core_count(kFixtures + "sys/devices/system/cpu"), 8u);
  EXPECT_EQ(read_physical_core_count(kFixtures + "no-such-dir"), std::nullopt);
}

}  // namespace
}  // namespace zarn::telemetry
