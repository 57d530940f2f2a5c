// Taking a whole sample: the two switches, the runtime's figures, and the GPU query against a
// stand-in nvidia-smi (tests/fixtures/telemetry/bin) found through the search path.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "src/async/runtime.hpp"
#include "src/telemetry/gpu_query.hpp"
#include "src/telemetry/host_telemetry.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::telemetry {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using models::ManagedModelInventoryState;

const fs::path kStandInDir = fs::path(ZARN_FIXTURES_DIR) / "telemetry/bin";

// The stand-in first on the search path, and a fresh path where it leaves its mark when run.
struct StandInGpu {
  explicit StandInGpu(const std::string& mode)
      : path("PATH", kStandInDir.string() + ":" + std::getenv("PATH")),
        mode_variable("ZARN_TEST_GPU_MODE", mode),
        mark_variable("ZARN_TEST_GPU_MARK", (dir / "ran").string()) {}
  bool ran() const { return fs::exists(dir / "ran"); }

  test_support::TempDir dir;
  test_support::ScopedEnv path;
  test_support::ScopedEnv mode_variable;
  test_support::ScopedEnv mark_variable;
};

class FakeRuntime : public TelemetryRuntime {
 public:
  std::uint16_t effective_max_concurrent_jobs() const override { return 2; }
  asio::awaitable<DiskCapacity> disk_capacity_snapshot() const override {
    ++calls;
    co_return DiskCapacity{.total_bytes = 1000, .available_bytes = 100};
  }
  asio::awaitable<std::vector<std::uint64_t>> managed_cached_bytes() const override {
    ++calls;
    co_return std::vector<std::uint64_t>{300, 200};
  }
  asio::awaitable<ManagedModelFigures> managed_model_figures() const override {
    ++calls;
    co_return ManagedModelFigures{.states = {ManagedModelInventoryState::Staged, ManagedModelInventoryState::Downloading},
                                  .cache_limit_bytes = 1000};
  }
  mutable int calls = 0;
};

config::Environment environment(config::Environment::Variables variables) {
  return config::Environment::fixed(std::move(variables));
}

models::NodeHostTelemetry sample(HostTelemetrySampler& sampler, const FakeRuntime& runtime, std::uint16_t active_jobs,
                                 const config::Environment& env) {
  async::Runtime tasks;
  return tasks.block_on(host_telemetry(sampler, runtime, active_jobs, env));
}

TEST(HostTelemetry, FullSampleCombinesEverySource) {
  StandInGpu gpu("two-gpus");
  HostTelemetrySampler sampler;
  FakeRuntime runtime;
  const models::NodeHostTelemetry t = sample(sampler, runtime, 3, environment({}));

  EXPECT_EQ(runtime.calls, 3);
  EXPECT_EQ(t.queue_saturation, 1.5f);
  EXPECT_EQ(t.runtime_granted_max_concurrency, 2u);
  EXPECT_EQ(t.disk_used_percent, 90.0f);
  EXPECT_EQ(t.model_cache_used_percent, 50.0f);
  EXPECT_EQ(t.managed_model_staged_count, 1u);
  EXPECT_EQ(t.managed_model_downloading_count, 1u);
  EXPECT_TRUE(t.memory_total_mb.has_value());
  EXPECT_TRUE(t.logical_cpu_cores.has_value());
  EXPECT_TRUE(t.network_rx_bytes.has_value());
  EXPECT_EQ(t.network_rx_bytes_per_sec, std::nullopt) << "first sample of this sampler";
  ASSERT_TRUE(t.gpu.has_value());
  EXPECT_EQ(t.gpu->device_count, 2u);
  EXPECT_EQ(t.gpu->power_watts, 180.5f);

  const models::NodeHostTelemetry second = sample(sampler, runtime, 0, environment({}));
  EXPECT_TRUE(second.network_rx_bytes_per_sec.has_value()) << "the second sample has a previous one";
}

TEST(HostTelemetry, SwitchesTurnSourcesOff) {
  struct Case {
    config::Environment::Variables variables;
    bool host;
    bool gpu;
  };
  const std::vector<Case> cases = {
      {{{"ZARN_AGENT_HOST_TELEMETRY_ENABLED", "off"}}, false, false},
      {{{"ZARN_AGENT_HOST_TELEMETRY_ENABLED", " FALSE "}}, false, false},
      {{{"ZARN_AGENT_HOST_TELEMETRY_ENABLED", "maybe"}}, true, true},
      {{{"ZARN_AGENT_HOST_TELEMETRY_ENABLED", ""}}, true, true},
      {{{"ZARN_AGENT_GPU_TELEMETRY_ENABLED", "0"}}, true, false},
      {{{"ZARN_AGENT_GPU_TELEMETRY_ENABLED", "no"}, {"ZARN_AGENT_HOST_TELEMETRY_ENABLED", "1"}}, true, false},
  };
  HostTelemetrySampler sampler;
  for (const Case& c : cases) {
    StandInGpu gpu("two-gpus");
    FakeRuntime runtime;
    const models::NodeHostTelemetry t = sample(sampler, runtime, 1, environment(c.variables));
    const std::string label = c.variables.begin()->first + "=" + c.variables.begin()->second;
    EXPECT_EQ(gpu.ran(), c.gpu) << label;
    EXPECT_EQ(t.gpu.has_value(), c.gpu) << label;
    EXPECT_EQ(runtime.calls, c.host ? 3 : 0) << label;
    if (!c.host) {
      EXPECT_EQ(t, reduced_host_telemetry(1, 2)) << label;
    }
  }
}

std::optional<models::NodeGpuTelemetry> query(std::chrono::nanoseconds limit = kGpuQueryTimeLimit) {
  async::Runtime tasks;
  return tasks.block_on(collect_gpu_telemetry(environment({}), limit));
}

TEST(GpuQuery, FailuresGiveNoFigures) {
  {
    StandInGpu gpu("fail");
    EXPECT_EQ(query(), std::nullopt) << "a failure status, despite a good line on standard output";
    EXPECT_TRUE(gpu.ran());
  }
  {
    StandInGpu gpu("hang");
    // The stand-in would sleep for a minute; the query kills it at its limit.
    EXPECT_EQ(query(std::chrono::milliseconds(200)), std::nullopt) << "a hung driver is given up on";
  }
  {
    test_support::ScopedEnv path("PATH", (fs::path(ZARN_FIXTURES_DIR) / "no-such-dir").string());
    EXPECT_EQ(query(), std::nullopt) << "not installed";
  }
}

}  // namespace
}  // namespace zarn::telemetry
