// Reading `nvidia-smi` output into the node's GPU telemetry.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/heartbeat/gpu_telemetry.hpp"

namespace zarn::heartbeat {
namespace {

// Blanks around a field are dropped, then the whole rest must be a number: "12 W" gives no value
// instead of 12. "1e39" is above the largest float, about 3.4e38, and is refused rather than
// becoming infinity.
TEST(GpuMetric, Fields) {
  struct Case {
    std::string field;
    std::optional<float> value;
  };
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
  // Negative zero compares equal to zero, so a range check by value lets it through while "-1" is
  // refused.
  const auto negative_zero = parse_gpu_metric_f32("-0");
  ASSERT_TRUE(negative_zero.has_value()) << "a negative zero is kept";
  EXPECT_EQ(*negative_zero, 0.0f);
}

}  // namespace
}  // namespace zarn::heartbeat
