// Reading `nvidia-smi` output into the node's GPU telemetry.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/telemetry/gpu_telemetry.hpp"

namespace zarn::telemetry {
namespace {

// A metric is a plain non-negative decimal number with optional blanks around it; anything else
// gives no value instead of an error.
TEST(GpuMetric, Fields) {
  struct Case {
    std::string field;
    std::optional<float> value;
  };
  // Some rejected inputs are numbers to other parsers: 1e39 is beyond the largest float (about
  // 3.4e38), 0x10 is hexadecimal, and "inf" and "NaN" are not finite. "+7" passes, but "+-1" has a
  // second sign.
  const std::vector<Case> cases = {
      {"50", 50.0f},
      {" 100.5 ", 100.5f},
      {"1e2", 100.0f},
      {"+7", 7.0f},
      {".5", 0.5f},
      {"0", 0.0f},
      {" N/A ", std::nullopt},
      {"n/a", std::nullopt},
      {"[N/A]", std::nullopt},
      {"Not Supported", std::nullopt},
      {"NOT SUPPORTED", std::nullopt},
      {"[Not Supported]", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"inf", std::nullopt},
      {"NaN", std::nullopt},
      {"1e39", std::nullopt},
      {"12 W", std::nullopt},
      {"0x10", std::nullopt},
      {"+-1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_gpu_metric_f32(c.field), c.value) << '"' << c.field << '"';
  // -0 is not below zero, so the rule that rejects -1 lets it through. The comparison with 0.0f
  // holds for either sign of zero.
  const auto negative_zero = parse_gpu_metric_f32("-0");
  ASSERT_TRUE(negative_zero.has_value()) << "a negative zero is kept";
  EXPECT_EQ(*negative_zero, 0.0f);
}

TEST(NvidiaSmiOutput, SumsOneLinePerGpu) {
  const auto gpu = parse_nvidia_smi_output("50, 16384, 8192, 60, 100.5\r\n30, 16384, 4096, 70, 80\n\n");
  // Each figure is combined in its own way: utilization is the mean (50 + 30) / 2 = 40, memory and
  // power are sums, and temperature is the highest reading, 70. The used share comes from the
  // sums: 12288 / 32768 = 37.5%. The carriage return and the blank last line change nothing.
  const models::NodeGpuTelemetry expected{.device_count = 2,
                                          .utilization_percent = 40.0f,
                                          .memory_total_mb = 32768,
                                          .memory_used_mb = 12288,
                                          .memory_used_percent = 37.5f,
                                          .temperature_c = 70.0f,
                                          .power_watts = 180.5f};
  EXPECT_EQ(gpu, expected);
}

TEST(NvidiaSmiOutput, UnusableFieldsAndLines) {
  struct Case {
    std::string output;
    std::optional<models::NodeGpuTelemetry> gpu;
  };
  // A line needs five fields to count as a GPU, whether or not they can be read. Means cover only
  // readable values, so one bad field does not pull the others down. In the case with 100.9 and
  // 25.7, memory comes out as 200 and 75 whole megabytes, and the share is 75 / 200 = 37.5%, not
  // the 37.7% of the unrounded sums. The bytes that are not UTF-8 cost that GPU its utilization
  // only.
  const std::vector<Case> cases = {
      // Every field unreadable: the GPU still counts.
      {"[N/A], [N/A], [N/A], [N/A], [N/A]\n", models::NodeGpuTelemetry{.device_count = 1}},
      {"50, 16384, 8192, 60\n", std::nullopt},
      {"", std::nullopt},
      {"  \n\r\n", std::nullopt},
      {"No devices were found\n", std::nullopt},
      // Memory reading 0 everywhere: no memory figures even though used memory parsed.
      {"10, 0, 512, 40, 5\n20, [N/A], 0, 50, Not Supported\n",
       models::NodeGpuTelemetry{.device_count = 2, .utilization_percent = 15.0f, .temperature_c = 50.0f, .power_watts = 5.0f}},
      // Fields after the fifth are ignored; a short line between good ones is skipped.
      {"1, 100, 50, 30, 10, extra\ngarbage\n3, 100.9, 25.7, 20, 10\n",
       models::NodeGpuTelemetry{.device_count = 2, .utilization_percent = 2.0f, .memory_total_mb = 200,
                                .memory_used_mb = 75, .memory_used_percent = 37.5f, .temperature_c = 30.0f,
                                .power_watts = 20.0f}},
      {"\xff\xfe, 1, 1, 1, 1\n", models::NodeGpuTelemetry{.device_count = 1, .memory_total_mb = 1, .memory_used_mb = 1,
                                                          .memory_used_percent = 100.0f, .temperature_c = 1.0f,
                                                          .power_watts = 1.0f}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_nvidia_smi_output(c.output), c.gpu) << c.output;
}

}  // namespace
}  // namespace zarn::telemetry
