#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "src/telemetry/process_usage.hpp"

namespace zarn::telemetry {
namespace {

TEST(ProcessUsage, CpuTimeAndResidentMemoryOfOneStatLine) {
  // Fields after the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt
  // utime stime cutime cstime priority nice threads itrealvalue starttime vsize rss ...
  const std::string tail = " S 1 2 3 0 -1 4194560 100 0 0 0 250 50 7 9 20 0 4 0 1000 123456 300 18446744073709551615";
  const struct {
    std::string stat;
    std::optional<ProcessUsage> usage;
  } cases[] = {
      {"42 (zarn-agent)" + tail, ProcessUsage{.cpu_time_ms = 3000, .rss_bytes = 300 * 4096}},
      {"42 (a (b) c)" + tail, ProcessUsage{.cpu_time_ms = 3000, .rss_bytes = 300 * 4096}},
      {"42 (zarn-agent) S 1 2 3", std::nullopt},
      {"42 zarn-agent S 1 2 3", std::nullopt},
      {"42 (x) S 1 2 3 0 -1 4194560 100 0 0 0 ten 50 7 9 20 0 4 0 1000 123456 300", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_process_stat(c.stat, 100, 4096), c.usage) << c.stat;
}

TEST(ProcessUsage, ReadsARunningProcessAndNotAGoneOne) {
  const auto own = read_process_usage(::getpid());
  ASSERT_TRUE(own.has_value());
  EXPECT_GT(own->rss_bytes, 0u);
  EXPECT_EQ(read_process_usage(0x7ffffff0), std::nullopt);
}

}  // namespace
}  // namespace zarn::telemetry
