#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "src/async/process.hpp"
#include "src/backends/mlx/mlx_worker_pool.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_async.hpp"

namespace zarn::backends {
namespace {

using test_support::run_async;

TEST(MlxWorkerIndex, TheNumberAfterTheLastWorkerMarker) {
  const struct {
    const char* key;
    std::optional<std::uint16_t> index;
  } cases[] = {
      {"mlx:hf:org/model:worker=2", 2}, {"a:worker=x:worker=+7", 7}, {"m:worker=65535", 65535},
      {"m:worker=65536", std::nullopt}, {"m:worker=-1", std::nullopt}, {"m:worker=", std::nullopt},
      {"m:worker= 1", std::nullopt},    {"m", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mlx_worker_index(c.key), c.index) << c.key;
}

std::shared_ptr<MlxWorkerProcess> helper() {
  const auto executor = test_support::test_runtime().executor();
  return std::make_shared<MlxWorkerProcess>(
      executor, async::ChildProcess::spawn(executor, {.program = "sleep", .args = {"30"}}, {}));
}

TEST(MlxWorkerPool, TrimStopsIdleHelpersAboveTheLimitAndDropsBusyOnes) {
  MlxWorkerPool pool(4, true);
  const auto idle = helper();
  const auto busy = helper();
  pool.insert_worker("m:worker=0", helper());
  pool.insert_worker("m:worker=1", idle);
  pool.insert_worker("m:worker=2", busy);
  pool.insert_worker("m:worker=x", helper());
  auto request = busy->lock().try_lock();
  test_support::LogCapture log;

  EXPECT_EQ(run_async(pool.trim_workers_above_limit(1)), 2u);
  EXPECT_EQ(pool.worker_count(), 2u);
  EXPECT_EQ(log.text(),
            "info stopped resident MLX helper outside effective worker limit worker=\"m:worker=1\"\n"
            "info removed busy resident MLX helper from reuse outside effective worker limit worker=\"m:worker=2\"\n");
  EXPECT_EQ(pool.exchange_effective_worker_limit(1), 4u);
  EXPECT_EQ(pool.effective_worker_limit(), 1u);
}

}  // namespace
}  // namespace zarn::backends
