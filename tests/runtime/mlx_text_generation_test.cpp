#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "src/async/process.hpp"
#include "src/async/task.hpp"
#include "src/async/time.hpp"
#include "src/runtime/llama_cli_runtime.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/held_lane.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::runtime {
namespace {

using test_support::run_async;
using test_support::ScopedEnv;

const ModelSource kMlxHubSource{model_cache::ModelRuntimeKind::Mlx, model_cache::HuggingFaceModel{"org/chat-mlx"}};

// Two resident workers are allowed, so a worker count of 1 in the tests comes from jobs sharing a
// cache key and not from a limit of one.
LlamaCliRuntime mlx_runtime(std::string python, bool resident, std::uint64_t inference_timeout_secs = 30) {
  return LlamaCliRuntime(config::Cli{.max_completion_output_bytes = 4096,
                                     .mlx_python_path = std::move(python),
                                     .mlx_resident_worker = resident,
                                     .mlx_resident_worker_count = 2,
                                     .inference_timeout_secs = inference_timeout_secs},
                         test_support::test_runtime().executor(), {});
}

// The fixed prompt cache key is what brings separate calls to the same resident helper; jobs with
// different keys would not show sharing or queueing.
models::NodeJob conversation_job() {
  models::NodeJob job;
  job.parameters.max_tokens = 16;
  job.prompt_cache_key = "conversation-1";
  return job;
}

// For jobs that must complete: `std::get` throws if the outcome is a stop, and a generation error
// leaves as an exception, which the failure tests catch with `error_text`. The stop sender and the
// update receiver are named locals, so both channels stay open until the run returns.
std::string mlx_answer(const LlamaCliRuntime& runtime) {
  const models::NodeJob job = conversation_job();
  auto [progress, updates] = execution::progress_channel();
  auto [stop_sender, stop] = execution::JobStopChannel::channel(execution::JobStopSignal::Continue);
  const auto outcome = run_async(
      runtime.run_mlx_text_generation(job, "Say hi", kMlxHubSource, nullptr, 0.0f, std::move(progress), std::move(stop)));
  return std::get<backends::TextGenerationOutcome::Completed>(outcome.value).output;
}

// One job of the shared conversation, begun after `delay`: its answer, the name of the stop that
// ended it, or its error.
boost::asio::awaitable<std::string> mlx_job(const LlamaCliRuntime& runtime, execution::JobStopReceiver stop,
                                            std::chrono::milliseconds delay) {
  co_await async::sleep_for(delay);
  const models::NodeJob job = conversation_job();
  auto [progress, updates] = execution::progress_channel();
  auto generation = runtime.run_mlx_text_generation(job, "Say hi", kMlxHubSource, nullptr, 0.0f, progress, std::move(stop));
  // `settled` turns an exception into a value. Thrown out of here, it would make the `&&` that
  // joins several jobs cancel the others, and their endings would be lost.
  async::Settled<backends::TextGenerationOutcome> outcome = co_await async::settled(std::move(generation));
  // The failure is looked at first, because `outcome.value` is dereferenced below without another
  // check.
  if (outcome.failure) co_return format_error_chain(outcome.failure);
  if (const auto* stopped = std::get_if<backends::TextGenerationOutcome::Stopped>(&outcome.value->value)) {
    co_return std::string(execution::variant_name(stopped->signal));
  }
  co_return std::get<backends::TextGenerationOutcome::Completed>(outcome.value->value).output;
}

// The same runtime goes through reuse, a forced removal, a failure and a recovery. The worker
// count tells whether a helper was kept, and the changing script tells which helper answered.
TEST(MlxTextGeneration, AFailedResidentRequestDropsTheModelsHelpersAndTheNextJobStartsAFreshOne) {
  const LlamaCliRuntime runtime = mlx_runtime(ZARN_FIXTURES_DIR "/mlx_python/python3-standin", true);
  {
    const ScopedEnv pieces("STANDIN_MLX_PIECES", R"(["Hi", " there"])");
    EXPECT_EQ(mlx_answer(runtime), "Hi there");
    EXPECT_EQ(mlx_answer(runtime), "Hi there");
  }
  EXPECT_EQ(runtime.mlx_workers()->worker_count(), 1u) << "one cache key, one helper";
  // The running helper still has the first script, so it must go before the failing script can
  // take effect in a new one.
  runtime.mlx_workers()->remove("org/chat-mlx");
  {
    const ScopedEnv pieces("STANDIN_MLX_PIECES", R"(["!fail"])");
    EXPECT_EQ(test_support::error_text([&] { mlx_answer(runtime); }),
              "resident MLX helper failed: scripted generation failure");
  }
  // Nobody called `remove` this time: the failed request itself took the helper out of the pool.
  EXPECT_EQ(runtime.mlx_workers()->worker_count(), 0u);
  const ScopedEnv pieces("STANDIN_MLX_PIECES", R"(["again"])");
  EXPECT_EQ(mlx_answer(runtime), "again");
}

// Two ways to reach a per-request helper: resident mode off, which logs nothing, and a resident
// start that fails. In the second the fallback uses the same missing interpreter and fails too, so
// the thrown error is the per-request one and the resident error appears only in the warning.
TEST(MlxTextGeneration, WithoutAResidentHelperTheRequestRunsOnItsOwnHelper) {
  const ScopedEnv pieces("STANDIN_MLX_PIECES", R"(["one run"])");
  {
    test_support::LogCapture log;
    EXPECT_EQ(mlx_answer(mlx_runtime(ZARN_FIXTURES_DIR "/mlx_python/python3-standin", false)), "one run");
    EXPECT_EQ(log.text(), "");
  }
  test_support::LogCapture log;
  EXPECT_TRUE(test_support::error_text([] { mlx_answer(mlx_runtime("/nonexistent/python3", true)); })
                  .starts_with("failed to start MLX helper via /nonexistent/python3: "));
  EXPECT_TRUE(log.text().starts_with("warning resident MLX helper unavailable; falling back to per-request helper "
                                     "model=org/chat-mlx error=\"failed to start resident MLX helper via "
                                     "/nonexistent/python3"))
      << log.text();
}

// Jobs of one conversation share one helper and queue for it. A job stopped while it waits has
// never used the helper, which stays with the job that has it and in the pool.
TEST(MlxTextGeneration, AJobStoppedWhileItWaitsForTheHelperLeavesTheHelperInThePool) {
  using namespace boost::asio::experimental::awaitable_operators;
  using std::chrono::milliseconds;
  // The timeline is: job one takes the helper at 0 ms and sleeps for 600 ms, job two queues at 150
  // ms, and its stop arrives at 300 ms, while job one still has the helper. Changed delays must
  // keep that order.
  const ScopedEnv pieces("STANDIN_MLX_PIECES", R"(["!sleep:0.6", "done"])");
  const LlamaCliRuntime runtime = mlx_runtime(ZARN_FIXTURES_DIR "/mlx_python/python3-standin", true);
  auto [running_sender, running_stop] = execution::JobStopChannel::channel(execution::JobStopSignal::Continue);
  auto [queued_sender, queued_stop] = execution::JobStopChannel::channel(execution::JobStopSignal::Continue);
  const auto outcomes = run_async(
      [](const LlamaCliRuntime& runtime, execution::JobStopReceiver running, execution::JobStopReceiver queued,
         execution::JobStopSender& queued_sender) -> boost::asio::awaitable<std::pair<std::string, std::string>> {
        auto stopper = [](execution::JobStopSender& sender) -> boost::asio::awaitable<void> {
          co_await async::sleep_for(milliseconds(300));
          sender.send(execution::JobStopSignal::ControlPlaneCancel);
        };
        // Calling an awaitable coroutine does not start it. Both jobs and the stopper begin at the
        // `co_await` below, so their delays count from about the same moment.
        auto one = mlx_job(runtime, std::move(running), milliseconds(0));
        auto other = mlx_job(runtime, std::move(queued), milliseconds(150));
        // The stopper goes first: Asio's `&&` does not flatten a pair of results followed by void.
        auto both = co_await (stopper(queued_sender) && std::move(one) && std::move(other));
        // The stopper's void result takes no place in the tuple, so index 0 is the running job and
        // index 1 the queued one.
        co_return std::pair(std::get<0>(both), std::get<1>(both));
      }(runtime, std::move(running_stop), std::move(queued_stop), queued_sender));
  EXPECT_EQ(outcomes, (std::pair<std::string, std::string>("done", "ControlPlaneCancel")));
  EXPECT_EQ(runtime.mlx_workers()->worker_count(), 1u);
}

// A helper whose interpreter does not start holds the job only until its stop (or, on a
// per-request helper, its time limit), never until the start answers.
TEST(MlxTextGeneration, AHelperStartThatDoesNotAnswerEndsWithTheJobsStopOrTimeLimit) {
  // The resident row has no time-limit twin; only the per-request rows cover both a stop and the
  // limit of one second set on the runtime below.
  const struct {
    const char* name;
    bool resident;
    bool stopped;
    std::string ending;
  } cases[] = {
      {"resident helper, stopped", true, true, "ControlPlaneCancel"},
      {"per-request helper, stopped", false, true, "ControlPlaneCancel"},
      {"per-request helper, time limit", false, false, "MLX helper timed out after 1s"},
  };
  const std::string python = ZARN_FIXTURES_DIR "/mlx_python/python3-standin";
  for (const auto& c : cases) {
    // An earlier start of the interpreter that does not answer (its file on a mount that
    // stopped answering) holds the program's lane.
    const test_support::HeldLane hung(async::program_lane({.program = python}));
    const LlamaCliRuntime runtime = mlx_runtime(python, c.resident, 1);
    auto [stop_sender, stop] = execution::JobStopChannel::channel(execution::JobStopSignal::Continue);
    // The stop is already in the channel when the job begins, so these rows do not depend on
    // timing. Without it, the job has to run into its limit.
    if (c.stopped) stop_sender.send(execution::JobStopSignal::ControlPlaneCancel);
    EXPECT_EQ(run_async(mlx_job(runtime, std::move(stop), std::chrono::milliseconds(0))), c.ending) << c.name;
    // The lane is still held after the job has returned, which proves that the job did not end
    // because the start came through.
    EXPECT_FALSE(hung.ended()) << c.name << ": the job waited for the start";
    EXPECT_EQ(runtime.mlx_workers()->worker_count(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace zarn::runtime
