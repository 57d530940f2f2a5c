#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <memory>

#include "src/async/process.hpp"
#include "src/backends/fnv1a.hpp"
#include "src/backends/mlx/mlx_worker_pool.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_async.hpp"

namespace zarn::backends {
namespace {

using test_support::run_async;

TEST(MlxWorkerIndex, TheNumberAfterTheLastWorkerMarker) {
  // The number must fit 16 bits, so 65535 is the last one accepted. A plus sign is allowed, but a
  // minus sign, a space or no digits give no index. With two markers the last one counts, so
  // "a:worker=x:worker=+7" gives 7.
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

// Trimming looks at the process and its lock and sends no request, so a sleeping process serves as
// a helper.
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
  // The held lock makes this helper look as if it were answering a request, so trimming may take
  // it out of the pool but must not stop it.
  auto request = busy->lock().try_lock();
  test_support::LogCapture log;

  EXPECT_EQ(run_async(pool.trim_workers_above_limit(1)), 2u);
  // With a limit of 1 the worker numbered 0 stays. The key ending in "x" has no number to compare
  // with the limit and stays as well.
  EXPECT_EQ(pool.worker_count(), 2u);
  EXPECT_EQ(log.text(),
            "info stopped resident MLX helper outside effective worker limit worker=\"m:worker=1\"\n"
            "info removed busy resident MLX helper from reuse outside effective worker limit worker=\"m:worker=2\"\n");
  // The exchange returns the previous value, still 4, which shows that trimming to a limit does
  // not itself change the limit used for new keys.
  EXPECT_EQ(pool.exchange_effective_worker_limit(1), 4u);
  EXPECT_EQ(pool.effective_worker_limit(), 1u);
}

TEST(MlxWorkerPool, AKeyedJobKeepsItsWorkerAndKeylessJobsTakeTurnsWithinTheEffectiveLimit) {
  const auto index_of = [](const std::string& key) { return mlx_worker_index(key).value(); };
  MlxWorkerPool three(3, true);
  const std::string keyed = three.worker_key("org/m", "session-7");
  // The session's hash modulo the limit picks the worker, so a session returns to the same helper
  // for as long as the limit stays the same.
  EXPECT_EQ(keyed, "org/m:worker=" + std::to_string(fnv1a_64("session-7") % 3));
  EXPECT_EQ(three.worker_key("org/m", "session-7"), keyed);
  std::vector<std::uint16_t> turns;
  for (int i = 0; i < 4; ++i) turns.push_back(index_of(three.worker_key("org/m", std::nullopt)));
  // The turns start at 0 although two keyed requests came before, so keyed jobs do not move the
  // counter.
  EXPECT_EQ(turns, (std::vector<std::uint16_t>{0, 1, 2, 0}));

  MlxWorkerPool four(4, true);
  four.exchange_effective_worker_limit(2);
  for (int i = 0; i < 6; ++i) EXPECT_LT(index_of(four.worker_key("m", std::nullopt)), 2);
  // A limit of zero is treated as one worker. This keeps the modulo defined and sends all keys to
  // number 0.
  MlxWorkerPool none(0, true);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(none.worker_key("m", std::to_string(i)), "m:worker=0");
}

class MlxWorkerPoolSpawnTest : public ::testing::Test {
 protected:
  const std::string python_ = ZARN_FIXTURES_DIR "/mlx_python/python3-standin";
  boost::asio::any_io_executor executor_ = test_support::test_runtime().executor();
};

TEST_F(MlxWorkerPoolSpawnTest, JobsArrivingTogetherStartOneHelperThatAnswersRequests) {
  MlxWorkerPool pool(2, true);
  // The coroutine reads the pool through the lambda's captures, so the lambda is kept in a
  // variable that outlives the run.
  auto both = [&]() -> boost::asio::awaitable<std::pair<std::shared_ptr<MlxWorkerProcess>, std::shared_ptr<MlxWorkerProcess>>> {
    using namespace boost::asio::experimental::awaitable_operators;
    // Both calls are under way before either has a helper, so the second has to join the first
    // one's start and not make another.
    auto [first, second] = co_await (pool.get_or_spawn("org/m", python_, "k", executor_) &&
                                     pool.get_or_spawn("org/m", python_, "k", executor_));
    co_return std::pair{first, second};
  };
  const auto [first, second] = run_async(both());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(pool.worker_count(), 1u);

  const auto exchange = [](std::shared_ptr<MlxWorkerProcess> worker) -> boost::asio::awaitable<std::string> {
    // The lock is held from the write to the last read, because the helper has one input and one
    // output and another request's events could otherwise mix in.
    const auto held = co_await worker->lock().lock();
    const std::string line = "{\"id\":\"r1\",\"input\":\"echo me\"}\n";
    co_await boost::asio::async_write(*worker->input(), boost::asio::buffer(line), boost::asio::use_awaitable);
    std::string events;
    // This request produces two events, a chunk and a done. Reading for a third would wait, since
    // the helper stays open for more requests.
    for (int i = 0; i < 2; ++i) events += (co_await worker->events()->next_line()).value_or("<end>") + "\n";
    co_return events;
  };
  EXPECT_EQ(run_async(exchange(first)),
            "{\"id\": \"r1\", \"event\": \"chunk\", \"text\": \"echo me\"}\n{\"id\": \"r1\", \"event\": \"done\"}\n");

  // The second model's name begins with the first one's, so removal must match the whole model
  // name and not just a prefix of the key. The entry is never used as a process, so a null helper
  // will do.
  pool.insert_worker("org/m2:worker=0", nullptr);
  pool.remove("org/m");
  EXPECT_EQ(pool.worker_count(), 1u) << "only the other model's worker stays";
  // A pool that is switched off answers with null and starts nothing, which callers must check
  // for.
  EXPECT_EQ(run_async(MlxWorkerPool(2, false).get_or_spawn("org/m", python_, "k", executor_)), nullptr);
}

TEST_F(MlxWorkerPoolSpawnTest, AHelperThatCannotStartOrLoadSaysWhy) {
  MlxWorkerPool pool(1, true);
  EXPECT_TRUE(test_support::error_text([&] {
                run_async(pool.get_or_spawn("m", "/nonexistent/python3", std::nullopt, executor_));
              }).starts_with("failed to start resident MLX helper via /nonexistent/python3: "));
  // A failed start leaves no entry behind, so a later job is free to try again.
  EXPECT_EQ(pool.worker_count(), 0u);

  const test_support::ScopedEnv load("STANDIN_MLX_LOAD", "fail");
  // The process starts, so the pool returns a helper; the model fails to load only afterwards,
  // inside that process.
  const auto worker = run_async(pool.get_or_spawn("m", python_, std::nullopt, executor_));
  const auto ended = [](std::shared_ptr<MlxWorkerProcess> worker) -> boost::asio::awaitable<std::string> {
    // The end of the helper's output is awaited first, so that the process has finished reporting
    // when its stderr is taken.
    const auto line = co_await worker->events()->next_line();
    if (line) co_return "unexpected event " + *line;
    std::string text = co_await worker->take_stderr();
    co_return text;
  };
  const std::string stderr_text = run_async(ended(worker));
  EXPECT_NE(stderr_text.find("RuntimeError: scripted load failure for m"), std::string::npos) << stderr_text;
  EXPECT_EQ(run_async(worker->take_stderr()), "") << "the drain is taken once";
}

}  // namespace
}  // namespace zarn::backends
