#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/crypto/digest.hpp"
#include "src/async/offload.hpp"
#include "src/async/process.hpp"
#include "src/async/task.hpp"
#include "src/backends/mlx/mlx_generation.hpp"
#include "src/execution/generation_progress.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::backends {
namespace {

using execution::JobStopSignal;
using test_support::run_async;
using test_support::ScopedEnv;

const std::string kMlxStandInPython = ZARN_FIXTURES_DIR "/mlx_python/python3-standin";

// Waits until no start of `program` runs. A start that a time limit or a stop left behind goes on
// reading the environment on a thread of the pool, so a test changes the environment only after
// it (starts of one program take turns in one lane).
void wait_for_starts_of(const std::string& program) {
  // The empty job queues in the same lane as the starts of this program, so by the time it has
  // run, the starts queued before it are over.
  run_async(async::offload_in_lane(async::program_lane({.program = program}), [] {}));
}

// One generation's job, its channels and request, and what its progress channel received.
class MlxGenerationRig {
 public:
  // The request points at this rig's own job_, so a rig must stay where it was built: a copy would
  // still refer to the job of the rig it was copied from. The limits are wide enough for a normal
  // run, and tests narrow them through request().
  explicit MlxGenerationRig(std::vector<std::string> stops = {}) {
    job_.request_id = Uuid::parse("6f9619ff-8b86-d011-b42d-00c04fc964ff").value();
    job_.parameters.max_tokens = 32;
    request_.job = &job_;
    request_.input = {"the prompt", "raw"};
    request_.stop_sequences = std::move(stops);
    request_.inference_timeout_secs = 30;
    request_.max_output_bytes = 1024;
  }

  MlxGenerationRequest& request() { return request_; }
  // The signal stays in the channel until the generation looks at it, so it may be sent before the
  // request is made.
  void stop_with(JobStopSignal signal) { stop_.first.send(signal); }

  // Waits for the helper as a job does, then makes the request on it.
  boost::asio::awaitable<TextGenerationOutcome> resident_request(std::shared_ptr<MlxWorkerProcess> worker) {
    // Yields either the stop signal that ended the wait or the lock on the helper. A stop at this
    // point returns without starting a generation.
    auto waited = co_await wait_for_mlx_worker(*worker, stop_.second);
    if (const auto* signal = std::get_if<JobStopSignal>(&waited)) {
      co_return TextGenerationOutcome{TextGenerationOutcome::Stopped{*signal}};
    }
    // The lock is moved out of the variant and on into the generation, so there is no gap in which
    // another request could take the helper.
    async::AsyncLock held = std::move(std::get<async::AsyncLock>(waited));
    auto outcome =
        co_await generate_on_mlx_worker(std::move(worker), std::move(held), request_, progress_.first, stop_.second);
    co_return outcome;
  }
  TextGenerationOutcome resident(std::shared_ptr<MlxWorkerProcess> worker) {
    return run_async(resident_request(std::move(worker)));
  }
  TextGenerationOutcome per_request(std::string python = kMlxStandInPython) {
    return run_async(run_mlx_helper_generation(std::move(python), "org/m", request_, progress_.first, stop_.second));
  }

  // The child the job's progress reports measure now.
  std::optional<pid_t> backend_process() const { return progress_.second.backend_process(); }

  // Takes what has been received so far without waiting for more. It empties the channel, so a
  // second call returns only updates that came after the first.
  std::vector<execution::GenerationProgressUpdate> updates() {
    std::vector<execution::GenerationProgressUpdate> received;
    while (auto update = progress_.second.updates().try_receive()) received.push_back(std::move(*update));
    return received;
  }

 private:
  models::NodeJob job_;
  MlxGenerationRequest request_;
  std::pair<execution::ProgressSender, execution::ProgressReceiver> progress_ = execution::progress_channel();
  std::pair<execution::JobStopSender, execution::JobStopReceiver> stop_ =
      execution::JobStopChannel::channel(JobStopSignal::Continue);
};

std::shared_ptr<MlxWorkerProcess> serving_helper() {
  return test_support::run_async(MlxWorkerProcess::start(kMlxStandInPython, "org/m"));
}

// A stopped outcome becomes a marker text, so a failed comparison prints a readable difference
// instead of throwing on the wrong variant.
std::string completed_text(const TextGenerationOutcome& outcome) {
  const auto* completed = std::get_if<TextGenerationOutcome::Completed>(&outcome.value);
  return completed ? completed->output : "<stopped>";
}

TEST(MlxResidentGeneration, StreamsChunksAsProgressAndCompletesWithTheCleanedText) {
  // The pieces join to "  Hello world STOP more". Cutting at STOP leaves "  Hello world ", and
  // trimming both ends leaves the 11 bytes of "Hello world" that the last update must count and
  // hash.
  const ScopedEnv pieces("STANDIN_MLX_PIECES", R"(["  Hello", " wor", "ld STOP more"])");
  const auto worker = serving_helper();
  MlxGenerationRig rig({"STOP"});
  const auto outcome = rig.resident(worker);
  EXPECT_EQ(completed_text(outcome), "Hello world");
  EXPECT_EQ(std::get<TextGenerationOutcome::Completed>(outcome.value).finish_reason, models::InferenceFinishReason::Stop);
  const auto updates = rig.updates();
  ASSERT_GE(updates.size(), 2u) << "at least one streamed update and the final one";
  EXPECT_EQ(updates.back().output_bytes, 11u);
  EXPECT_EQ(updates.back().output_hash_chain, crypto::sha256_hex("Hello world"));

  // The helper stays loaded for the next request.
  MlxGenerationRig next;
  // This rig has no stop sequences, so the same pieces now come back whole apart from the leading
  // white space. That shows that stops belong to a request and not to the helper.
  EXPECT_EQ(completed_text(next.resident(worker)), "Hello world STOP more");
}

TEST(MlxResidentGeneration, FailuresOfTheHelperNameTheirCause) {
  // A limit of 0 seconds is reported as 1s here, so the resident path raises it to at least one
  // second. The size case allows 3 bytes and gets the 6 of "abcdef". Two spaces count as empty,
  // because the check follows the trimming.
  const struct {
    const char* pieces;
    std::uint64_t timeout_secs;
    std::size_t max_bytes;
    const char* error_start;
  } cases[] = {
      {R"(["ok", "!fail"])", 30, 1024, "resident MLX helper failed: scripted generation failure"},
      {R"(["!hang"])", 0, 1024, "resident MLX helper timed out after 1s"},
      {R"(["abcdef"])", 30, 3, "sanitized completion output exceeded the maximum allowed size of 3 bytes (got 6)"},
      {R"(["  "])", 30, 1024, "resident MLX helper returned empty output"},
  };
  for (const auto& c : cases) {
    const ScopedEnv pieces("STANDIN_MLX_PIECES", c.pieces);
    MlxGenerationRig rig;
    rig.request().inference_timeout_secs = c.timeout_secs;
    rig.request().max_output_bytes = c.max_bytes;
    // Each case starts its own helper after its variables are set, so no case depends on the state
    // in which the previous failure left a process.
    const auto worker = serving_helper();
    EXPECT_EQ(test_support::error_text([&] { rig.resident(worker); }), c.error_start) << c.pieces;
  }
  const ScopedEnv load("STANDIN_MLX_LOAD", "fail");
  MlxGenerationRig rig;
  // Starting succeeds even though loading will fail. The error appears when the request finds the
  // process gone, and it carries the traceback as its cause.
  const auto worker = serving_helper();
  const std::string error = test_support::error_text([&] { rig.resident(worker); });
  EXPECT_TRUE(error.starts_with("resident MLX helper exited before completing request: Traceback")) << error;
  EXPECT_TRUE(error.ends_with("RuntimeError: scripted load failure for org/m")) << error;
}

TEST(MlxResidentGeneration, AStopKillsTheHelperAndAlsoEndsTheWaitForABusyOne) {
  const ScopedEnv pieces("STANDIN_MLX_PIECES", R"(["!hang"])");
  const auto worker = serving_helper();
  MlxGenerationRig rig;
  // The signal is already set when the request starts, and the scripted hang would never produce
  // an answer, so it is the stop that ends this request.
  rig.stop_with(JobStopSignal::ControlPlaneCancel);
  const auto outcome = rig.resident(worker);
  ASSERT_TRUE(std::holds_alternative<TextGenerationOutcome::Stopped>(outcome.value));
  EXPECT_EQ(std::get<TextGenerationOutcome::Stopped>(outcome.value).signal, JobStopSignal::ControlPlaneCancel);
  // An empty result means the helper's output has ended, which tells a killed process from one
  // that is merely silent.
  EXPECT_EQ(run_async(worker->events()->next_line()), std::nullopt) << "the helper is gone";

  const ScopedEnv answering("STANDIN_MLX_PIECES", R"(["ok"])");
  const auto busy = serving_helper();
  // Holding the lock plays the part of another request in progress. The waiting job can then end
  // only through its stop, before it has sent anything to the helper.
  auto held = busy->lock().try_lock();
  MlxGenerationRig waiting;
  waiting.stop_with(JobStopSignal::Shutdown);
  EXPECT_EQ(std::get<TextGenerationOutcome::Stopped>(waiting.resident(busy).value).signal, JobStopSignal::Shutdown);
  // Releasing the lock lets the next request in. Its normal answer proves that stopping a waiting
  // job leaves the running helper alone.
  held.reset();
  MlxGenerationRig next;
  EXPECT_EQ(completed_text(next.resident(busy)), "ok") << "the helper was not touched";
}

// A request's time limit runs while it holds the helper, not while it waits behind another one:
// two requests of one helper, each answered in 0.6 s under a limit of 1 s, both complete.
TEST(MlxResidentGeneration, AQueuedRequestsTimeLimitStartsWhenItHoldsTheHelper) {
  // If the limit ran from the moment of queueing, the second request would need about 0.6 + 0.6 =
  // 1.2 s and fail under its limit of 1 s.
  const ScopedEnv pieces("STANDIN_MLX_PIECES", R"(["!sleep:0.6", "done"])");
  const auto worker = serving_helper();
  MlxGenerationRig loading;  // the helper loads within a wide limit
  // A first request takes the loading time out of the measurement, so the narrow limits below
  // cover generation alone.
  EXPECT_EQ(completed_text(loading.resident(worker)), "done");
  MlxGenerationRig first;
  MlxGenerationRig second;
  first.request().inference_timeout_secs = 1;
  second.request().inference_timeout_secs = 1;
  const auto both = run_async([](MlxGenerationRig& first, MlxGenerationRig& second,
                                 std::shared_ptr<MlxWorkerProcess> worker) -> boost::asio::awaitable<std::string> {
    using namespace boost::asio::experimental::awaitable_operators;
    // Settling turns a failure into a value. Without it, an exception in one request would make
    // the && operator cancel the other, and the test would lose that one's result.
    auto one = async::settled(first.resident_request(worker));
    auto other = async::settled(second.resident_request(worker));
    auto outcomes = co_await (std::move(one) && std::move(other));
    std::string texts;
    for (const auto* outcome : {&std::get<0>(outcomes), &std::get<1>(outcomes)}) {
      // The value is read only when there is no failure; otherwise the error text takes its place,
      // so a failed comparison shows which request failed and why.
      texts += outcome->failure ? format_error_chain(outcome->failure) : completed_text(*outcome->value);
      texts += ";";
    }
    co_return texts;
  }(first, second, worker));
  EXPECT_EQ(both, "done;done;");
}

TEST(MlxPerRequestGeneration, OneRunPerRequestWithTheSameCleanUpAndItsOwnFailures) {
  const test_support::TempDir dir;
  const auto exits_after_text = dir / "python-exits";
  // The script reads its whole input first, so the prompt can be written in full before it exits.
  // It then prints text and fails without writing to stderr.
  test_support::write_file(exits_after_text, "#!/bin/sh\ncat >/dev/null\nprintf '  partial text STOP'\nexit 1\n");
  std::filesystem::permissions(exits_after_text, std::filesystem::perms::owner_all);
  // An empty error_start marks a case that succeeds. Both successes split the stop over two
  // pieces: "a STO" and "P b" give "a". A failing run reports stderr if there is some, else its
  // cleaned stdout, so "  partial text STOP" appears as "partial text". The limit of 0 stays 0s
  // here, unlike on the resident path.
  const struct {
    const char* pieces;
    std::string python;
    std::uint64_t timeout_secs;
    const char* text;
    const char* error_start;
  } cases[] = {
      {R"(["Hi EN", "D x"])", kMlxStandInPython, 30, "Hi", ""},
      {R"(["a STO", "P b"])", kMlxStandInPython, 30, "a", ""},
      {"[]", kMlxStandInPython, 30, "", "MLX helper returned empty output"},
      {R"(["partial", "!fail"])", kMlxStandInPython, 30, "", "MLX helper exited with status Some(1): Traceback"},
      {"[]", exits_after_text.string(), 30, "", "MLX helper exited with status Some(1): partial text"},
      {R"(["!hang"])", kMlxStandInPython, 0, "", "MLX helper timed out after 0s"},
      {"[]", "/nonexistent/python3", 30, "", "failed to start MLX helper via /nonexistent/python3: "},
  };
  for (const auto& c : cases) {
    const ScopedEnv pieces("STANDIN_MLX_PIECES", c.pieces);
    MlxGenerationRig rig({"END", "STOP"});
    rig.request().inference_timeout_secs = c.timeout_secs;
    if (*c.error_start == '\0') {
      EXPECT_EQ(completed_text(rig.per_request(c.python)), c.text) << c.pieces;
      EXPECT_EQ(rig.updates().back().output_hash_chain, crypto::sha256_hex(c.text));
    } else {
      const std::string error = test_support::error_text([&] { rig.per_request(c.python); });
      EXPECT_TRUE(error.starts_with(c.error_start)) << c.pieces << ": " << error;
    }
    // Later reports of the job (a repair turn) must not measure a process id the system may reuse.
    EXPECT_EQ(rig.backend_process(), std::nullopt) << c.pieces;
    // A run that timed out may still have a start under way, and the next case changes the
    // variables that this start reads.
    wait_for_starts_of(c.python);
  }
  const ScopedEnv pieces("STANDIN_MLX_PIECES", R"(["!hang"])");
  MlxGenerationRig rig;
  rig.stop_with(JobStopSignal::RuntimeDeadline);
  EXPECT_EQ(std::get<TextGenerationOutcome::Stopped>(rig.per_request().value).signal, JobStopSignal::RuntimeDeadline);
  EXPECT_EQ(rig.backend_process(), std::nullopt);
  // The scripted pieces go out of scope right after this, so the stopped run's start must be over
  // first.
  wait_for_starts_of(kMlxStandInPython);
}

// What streams is what the job returns, on both ways of running the helper: the joined deltas
// and the last hash tell the final text, however the model's text begins and ends (each piece
// arrives on its own, the pauses between them being longer than a read).
TEST(MlxGeneration, TheStreamedDeltasAndTheLastHashTellTheFinalText) {
  // White space at the end of a piece may turn out to be the end of the text, so it can be
  // streamed only once more text follows. In the second case the space before "world" goes out,
  // while " \n" and "\n" after it never do.
  const struct {
    const char* name;
    const char* pieces;
    const char* text;
  } cases[] = {
      {"plain", R"(["Hello", "!sleep:0.2", " world"])", "Hello world"},
      {"white space around", R"(["\n  Hello", "!sleep:0.2", " world \n", "!sleep:0.2", "\n"])", "Hello world"},
      {"white space before a stop", R"(["Hello ", "!sleep:0.2", "world \n", "!sleep:0.2", "STOP more"])",
       "Hello world"},
  };
  for (const auto& c : cases) {
    const ScopedEnv pieces("STANDIN_MLX_PIECES", c.pieces);
    for (const bool resident : {true, false}) {
      const std::string where = std::string(c.name) + (resident ? ", resident helper" : ", per-request helper");
      MlxGenerationRig rig({"STOP"});
      EXPECT_EQ(completed_text(resident ? rig.resident(serving_helper()) : rig.per_request()), c.text) << where;
      std::string joined;
      const auto updates = rig.updates();
      for (const auto& update : updates) {
        // An update may come without a delta, and a delta without content; both add nothing to the
        // joined text.
        if (update.chat_delta) joined += update.chat_delta->content.value_or("");
      }
      EXPECT_EQ(joined, c.text) << where;
      ASSERT_FALSE(updates.empty()) << where;
      EXPECT_EQ(updates.back().output_hash_chain, crypto::sha256_hex(c.text)) << where;
    }
  }
}

// The helper's output is read in pieces of 4096 bytes, and a character may straddle two: it
// stays whole in every streamed update as in the answer.
TEST(MlxPerRequestGeneration, ACharacterCutByAReadStaysWhole) {
  // The accented letter takes two bytes in UTF-8. After 4095 letters its first byte is the last of
  // the first 4096-byte read and its second byte opens the next one.
  const std::string text = std::string(4095, 'a') + "\u00e9 ok";
  const ScopedEnv pieces("STANDIN_MLX_PIECES", "[\"" + text + "\"]");
  MlxGenerationRig rig;
  // The text is 4095 + 2 + 3 = 4100 bytes long, which the rig's usual limit of 1024 would refuse.
  rig.request().max_output_bytes = 8192;
  EXPECT_EQ(completed_text(rig.per_request()), text);
  const auto updates = rig.updates();
  ASSERT_GE(updates.size(), 2u) << "an update while streaming and the final one";
  for (const auto& update : updates) {
    // U+FFFD is what a decoder puts in place of a broken sequence, so finding it would mean that
    // half a character had been streamed.
    const std::string content = update.chat_delta ? update.chat_delta->content.value_or("") : "";
    EXPECT_EQ(content.find("\uFFFD"), std::string::npos);
  }
  EXPECT_EQ(updates.back().output_hash_chain, crypto::sha256_hex(text));
}

}  // namespace
}  // namespace zarn::backends
