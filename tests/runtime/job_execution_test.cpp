/*
 * Runs execute_prepared_job against scripted backends and checks the completion, failure or stop
 * it returns for each kind of prepared job. A test queues answers, runs a job through the fixture,
 * unpacks the outcome with completed or failure_of, and then compares what the backends recorded:
 * prompts, counted texts, embedding inputs and runner calls. The backends and one stop channel
 * belong to the fixture, so records and a sent stop signal carry over between runs inside a test
 * but not between tests. Answers must be queued before the run that consumes them.
 */
#include "src/runtime/job_execution.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/tool_protocol/repair_prompt.hpp"
#include "tests/support/run_async.hpp"
#include "tests/tool_protocol/tool_fixtures.hpp"

namespace zarn::runtime {
namespace {

namespace asio = boost::asio;
using backends::TextGenerationOutcome;
using execution::JobExecutionOutcome;
using execution::JobStopSignal;
using execution::PreparedJob;
using models::InferenceFinishReason;
using models::NodeJobFailureClass;
using test_support::run_async;

// A scripted step of one generation: text to complete with, a stop, or an error.
struct ScriptedGeneration {
  // The alternative held decides how the step ends: text completes, a signal stops, an error is
  // thrown.
  std::variant<std::string, JobStopSignal, std::runtime_error> result;
  // Used only when the step holds text; script() leaves it at Stop, so another reason in a
  // completion was set by the code under test.
  InferenceFinishReason finish_reason = InferenceFinishReason::Stop;
};

// Backends that answer from a script and record what they were asked.
class ScriptedExecutionBackends final : public JobExecutionBackends {
 public:
  // Taken from the front, one per generation; leftovers stay queued for the next run of the same
  // test.
  std::deque<ScriptedGeneration> generations;
  std::vector<std::string> prompts;        // every generation's prompt, in order
  std::vector<std::string> counted;        // "phase:text" of every count
  std::vector<std::string> embedded;       // every embedding input
  // One mebibyte is far above the scripted answers, so the size check matters only where a test
  // lowers this.
  std::size_t output_limit = 1 << 20;
  // Zero-based position among the recorded inputs: 1 makes the second one fail.
  std::optional<std::size_t> fail_embedding_at;
  std::function<void()> after_embedding;   // runs after each vector, e.g. to cancel the job
  // Shared by the Rust audit and OpenClaw runners.
  int runner_calls = 0;

  // The prompt is recorded before the script is consulted, so a call beyond the script or one that
  // ends in an error still shows in prompts.
  asio::awaitable<TextGenerationOutcome> run_text_generation(const models::NodeJob&, std::string prompt,
                                                             const models::ChatExecutionRequest*,
                                                             execution::ProgressSender,
                                                             execution::JobStopReceiver) override {
    prompts.push_back(std::move(prompt));
    if (generations.empty()) throw std::logic_error("generation beyond the script");
    // The step is moved out before pop_front destroys its element, and it is used up even if it
    // goes on to throw.
    ScriptedGeneration step = std::move(generations.front());
    generations.pop_front();
    if (auto* error = std::get_if<std::runtime_error>(&step.result)) throw *error;
    if (auto* signal = std::get_if<JobStopSignal>(&step.result)) {
      co_return TextGenerationOutcome{TextGenerationOutcome::Stopped{*signal}};
    }
    // Every completed generation reports a duration of 100, so a summed duration reveals how many
    // generations were added up.
    co_return TextGenerationOutcome{
        TextGenerationOutcome::Completed{std::get<std::string>(step.result), 100, step.finish_reason}};
  }

  asio::awaitable<std::vector<float>> embed_input(const models::NodeJob&, std::string input,
                                                  std::size_t dimensions) override {
    embedded.push_back(input);
    // The input was just pushed, so size() - 1 is its index and cannot wrap around. An empty
    // optional equals no index. A failing input is therefore counted in embedded, but yields no
    // vector and skips the hook.
    if (fail_embedding_at == embedded.size() - 1) throw std::runtime_error("embedding tool failed (exit status 1)");
    // Each element holds the one-based number of the call, so the first vector is {1, 1, 1} and
    // the second {2, 2, 2}, which makes a wrong order visible.
    std::vector<float> vector(dimensions, static_cast<float>(embedded.size()));
    // Runs before the vector is returned, so a stop sent here is already set when the caller gets
    // control back.
    if (after_embedding) after_embedding();
    co_return vector;
  }

  asio::awaitable<std::uint32_t> count_tokens(const PreparedJob&, std::string_view text, std::string_view phase,
                                              std::string_view) override {
    // The phase is kept with the text because plain prompts and chats are counted under different
    // phase names.
    counted.push_back(std::string(phase) + ":" + std::string(text));
    co_return static_cast<std::uint32_t>(text.size());  // one token per byte keeps the sums readable
  }

  // Both runners return Shutdown, a signal the tests here do not send themselves, so a runner
  // reached by mistake shows in the outcome as well as in the counter.
  asio::awaitable<JobExecutionOutcome> execute_rust_audit(const models::NodeJob&, const PreparedJob&,
                                                          const PreparedJob::RustAudit&, execution::ProgressSender,
                                                          execution::JobStopReceiver) override {
    ++runner_calls;
    co_return JobExecutionOutcome{JobExecutionOutcome::Stopped{JobStopSignal::Shutdown}};
  }
  asio::awaitable<JobExecutionOutcome> execute_openclaw(const models::NodeJob&, const PreparedJob&,
                                                        const PreparedJob::OpenClaw&, execution::ProgressSender,
                                                        execution::JobStopReceiver) override {
    ++runner_calls;
    co_return JobExecutionOutcome{JobExecutionOutcome::Stopped{JobStopSignal::Shutdown}};
  }
  std::size_t max_completion_output_bytes() const override { return output_limit; }
};

constexpr std::string_view kBrokenAnswer = "[1, 2]";  // not the protocol's object: protocol_mismatch
constexpr std::string_view kToolCall = R"({"tool_calls":[{"name":"read","arguments":{"filePath":"a"}}]})";
constexpr std::string_view kFinalAnswer = R"({"content":"all done"})";

class JobExecutionTest : public ::testing::Test {
 protected:
  ScriptedExecutionBackends backends;
  // The pair owns both ends of the channel and the two references below point into it, so it must
  // stay declared before them.
  decltype(execution::JobStopChannel::channel(JobStopSignal::Continue)) stop_channel =
      execution::JobStopChannel::channel(JobStopSignal::Continue);
  execution::JobStopSender& stop_sender = stop_channel.first;
  execution::JobStopReceiver& stop_receiver = stop_channel.second;

  static models::NodeJob job_with(std::optional<models::InferenceExecutionRequest> execution,
                                  std::uint32_t max_tokens = 512) {
    models::NodeJob job;
    job.model = "tiny";
    job.parameters.max_tokens = max_tokens;
    job.execution = std::move(execution);
    return job;
  }
  static models::NodeJob chat_job(models::ChatExecutionRequest request, std::uint32_t max_tokens = 512) {
    return job_with(models::InferenceExecutionRequest{std::move(request)}, max_tokens);
  }
  // The input count of 7 is an arbitrary marker: completions must carry it through unchanged.
  static PreparedJob prepared(PreparedJob::Kind kind) {
    PreparedJob job;
    job.kind = std::move(kind);
    job.tokens_in = 7;
    return job;
  }

  // Each run gets a new progress channel, whose receiver stays alive but unread until the job
  // ends. The stop receiver is the fixture's, so a signal sent earlier still applies.
  JobExecutionOutcome run(const models::NodeJob& job, const PreparedJob& prepared_job) {
    auto [progress, progress_receiver] = execution::progress_channel();
    return run_async(execute_prepared_job(backends, job, prepared_job, progress, stop_receiver));
  }
  void script(std::initializer_list<std::string_view> answers) {
    for (std::string_view answer : answers) backends.generations.push_back({std::string(answer)});
  }
};

// Throws on another outcome, which gtest reports as a failure of the test. Returning a copy lets
// callers pass a temporary outcome.
models::NodeJobCompletionRequest completed(const JobExecutionOutcome& outcome) {
  const auto* done = std::get_if<JobExecutionOutcome::Completed>(&outcome.value);
  if (done == nullptr) throw std::logic_error("the job did not complete");
  return done->completion;
}
models::JobExecutionFailure failure_of(const JobExecutionOutcome& outcome) {
  const auto* failed = std::get_if<JobExecutionOutcome::Failed>(&outcome.value);
  if (failed == nullptr) throw std::logic_error("the job did not fail");
  return failed->failure;
}

// The count reaches the limit at equality, so 16 of 16 gives Length and 15 of 16 keeps the reason
// passed in. A max_tokens of 0 means no limit: even the largest 32-bit count stays Stop.
TEST(FinishReasonByCount, LengthOnlyWhenTheCountReachesMaxTokens) {
  struct Case {
    std::uint32_t max_tokens, tokens_out;
    InferenceFinishReason expected;
  };
  for (const Case& c : {Case{16, 16, InferenceFinishReason::Length}, Case{16, 17, InferenceFinishReason::Length},
                        Case{16, 15, InferenceFinishReason::Stop}, Case{1, 1, InferenceFinishReason::Length},
                        Case{1, 0, InferenceFinishReason::Stop}, Case{0, 0, InferenceFinishReason::Stop},
                        Case{0, 4294967295u, InferenceFinishReason::Stop}}) {
    EXPECT_EQ(finish_reason_by_count(c.max_tokens, c.tokens_out, InferenceFinishReason::Stop), c.expected)
        << c.max_tokens << " " << c.tokens_out;
  }
}

// "four" counts as 4 tokens against a limit of 4, so the reason becomes Length although the
// backend reported Stop. A plain prompt carries no structured execution result.
TEST_F(JobExecutionTest, PromptCompletesWithTheCountedOutput) {
  script({"four"});
  const auto completion = completed(run(job_with(std::nullopt, 4), prepared(PreparedJob::Prompt{"say it"})));
  EXPECT_EQ(backends.prompts, std::vector<std::string>{"say it"});
  EXPECT_EQ(completion.output, "four");
  EXPECT_EQ(completion.tokens_in, 7u);
  EXPECT_EQ(completion.tokens_out, 4u);
  EXPECT_EQ(completion.duration_ms, 100u);
  EXPECT_EQ(completion.finish_reason, InferenceFinishReason::Length);
  EXPECT_FALSE(completion.execution_result);
  EXPECT_EQ(backends.counted, std::vector<std::string>{"completion:four"});
}

// The scripted error is a plain runtime_error, so its message is all that marks it as a timeout.
// Neither ending leaves output to count, hence the empty record at the end.
TEST_F(JobExecutionTest, GenerationStopsAndErrorsEndTheJob) {
  backends.generations.push_back({JobStopSignal::ControlPlaneCancel});
  const auto stopped = run(job_with(std::nullopt), prepared(PreparedJob::Prompt{"p"}));
  EXPECT_EQ(std::get<JobExecutionOutcome::Stopped>(stopped.value).signal, JobStopSignal::ControlPlaneCancel);

  backends.generations.push_back({std::runtime_error("llama-cli timed out after 30s")});
  EXPECT_EQ(failure_of(run(job_with(std::nullopt), prepared(PreparedJob::Prompt{"p"}))).failure_class,
            NodeJobFailureClass::Timeout);
  EXPECT_TRUE(backends.counted.empty());
}

// The answer has 12 bytes against a limit of 4. The conversation offers tools, so a repair would
// be possible here; the single prompt shows that size is not treated as a repairable fault.
TEST_F(JobExecutionTest, AnOversizedAnswerFailsWithoutARepair) {
  backends.output_limit = 4;
  script({"far too long"});
  const auto failure =
      failure_of(run(chat_job(tool_protocol::testing::conversation({})), prepared(PreparedJob::Chat{"c"})));
  EXPECT_EQ(failure.message, "sanitized completion output exceeded the maximum allowed size of 4 bytes (got 12)");
  EXPECT_EQ(backends.prompts.size(), 1u);
}

TEST_F(JobExecutionTest, BrokenAnswersAreRepairedUpToThreeTimesWithTheBlocksAccumulating) {
  script({kBrokenAnswer, kBrokenAnswer, kBrokenAnswer, kFinalAnswer});
  const auto completion =
      completed(run(chat_job(tool_protocol::testing::conversation({})), prepared(PreparedJob::Chat{"PROMPT"})));
  ASSERT_EQ(backends.prompts.size(), 4u);
  // Each repair prompt is built from the one before it, not from the original, so the fourth
  // prompt contains all three repair blocks. Index 0 is the job's own prompt and is skipped.
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(backends.prompts[i],
              tool_protocol::render_tool_protocol_repair_prompt(backends.prompts[i - 1],
                                                                tool_protocol::testing::conversation({}),
                                                                "tool-enabled chat output must be a JSON object",
                                                                kBrokenAnswer));
  }
  EXPECT_EQ(completion.output, kFinalAnswer);
  // Rejected answers are paid for too: three of 6 bytes and a final one of 22 make 40 tokens. The
  // duration likewise adds up to 4 times 100, while the input count stays at the prepared 7.
  EXPECT_EQ(completion.tokens_out, 3 * kBrokenAnswer.size() + kFinalAnswer.size());
  EXPECT_EQ(completion.duration_ms, 400u);
  EXPECT_EQ(completion.tokens_in, 7u);
  const auto& chat = std::get<models::ChatExecutionResult>(completion.execution_result->value);
  EXPECT_EQ(chat.content, "all done");
}

// The last answer differs from the others, so raw_output proves that the failure keeps the final
// attempt and not the first.
TEST_F(JobExecutionTest, AnAnswerThatStaysBrokenFailsAfterFourGenerations) {
  script({kBrokenAnswer, kBrokenAnswer, kBrokenAnswer, "[3]"});
  const auto failure =
      failure_of(run(chat_job(tool_protocol::testing::conversation({})), prepared(PreparedJob::Chat{"c"})));
  EXPECT_EQ(backends.prompts.size(), 4u);
  EXPECT_EQ(failure.raw_output, "[3]");
  EXPECT_NE(failure.failure_class, NodeJobFailureClass::RuntimeFailure);
}

// The first request has no tools and the second has them but forbids their use. An answer of only
// spaces counts as empty, and with no repair available it fails at once.
TEST_F(JobExecutionTest, NoRepairWithoutToolsOrWithToolChoiceNone) {
  const auto none = tool_protocol::testing::with_choice(tool_protocol::testing::conversation({}),
                                                        models::ChatToolChoiceMode::None);
  for (const auto& request : {tool_protocol::testing::conversation({}, {}), none}) {
    // The backends are shared by both passes, so the old prompts must go for the count of one to
    // hold.
    backends.prompts.clear();
    script({"  "});
    const auto failure = failure_of(run(chat_job(request), prepared(PreparedJob::Chat{"c"})));
    EXPECT_EQ(failure.message, "chat execution returned empty output");
    EXPECT_EQ(backends.prompts.size(), 1u);
  }
}

// The call is 61 bytes long, so 61 tokens against a limit of 2 would give Length by the count
// alone. The count covers the raw answer, not the parsed call.
TEST_F(JobExecutionTest, ToolCallsWinOverTheLengthRule) {
  script({kToolCall});
  const auto completion = completed(
      run(chat_job(tool_protocol::testing::conversation({}), 2), prepared(PreparedJob::Chat{"c"})));
  EXPECT_EQ(completion.finish_reason, InferenceFinishReason::ToolCalls);
  EXPECT_EQ(backends.counted, std::vector<std::string>{"chat_completion:" + std::string(kToolCall)});
}

// The prepared kind says chat, but the job carries no chat request to check the answer against.
// Nothing is scripted, since the failure must come first.
TEST_F(JobExecutionTest, AChatJobWithoutItsChatRequestFailsBeforeGenerating) {
  const auto failure = failure_of(run(job_with(std::nullopt), prepared(PreparedJob::Chat{"c"})));
  EXPECT_EQ(failure.failure_class, NodeJobFailureClass::RuntimeFailure);
  EXPECT_EQ(failure.message, "chat prepared job was missing chat execution metadata");
  EXPECT_TRUE(backends.prompts.empty());
}

// An input containing a line break stays one input. Embeddings report no output tokens, and an
// empty list completes normally with zero vectors.
TEST_F(JobExecutionTest, EmbeddingsGiveOneVectorPerInputInOrder) {
  const auto completion =
      completed(run(job_with(std::nullopt), prepared(PreparedJob::Embeddings{3, {"a", "b\nc"}})));
  EXPECT_EQ(backends.embedded, (std::vector<std::string>{"a", "b\nc"}));
  EXPECT_EQ(completion.output, "generated 2 embedding vector(s) with dimension 3");
  EXPECT_EQ(completion.tokens_out, 0u);
  const auto& vectors = std::get<models::EmbeddingsExecutionResult>(completion.execution_result->value).embeddings;
  EXPECT_EQ(vectors, (std::vector<std::vector<float>>{{1, 1, 1}, {2, 2, 2}}));

  const auto empty = completed(run(job_with(std::nullopt), prepared(PreparedJob::Embeddings{9, {}})));
  EXPECT_EQ(empty.output, "generated 0 embedding vector(s) with dimension 9");
  // The record was not cleared, so 2 means the empty run added no calls.
  EXPECT_EQ(backends.embedded.size(), 2u);
}

TEST_F(JobExecutionTest, EmbeddingsStopBetweenInputsAndFailOnAToolError) {
  // The stop arrives while the first input is being finished; the job must notice it before
  // starting "b", which leaves one recorded input.
  backends.after_embedding = [this] { stop_sender.send(JobStopSignal::ControlPlaneCancel); };
  const auto stopped = run(job_with(std::nullopt), prepared(PreparedJob::Embeddings{3, {"a", "b", "c"}}));
  EXPECT_EQ(std::get<JobExecutionOutcome::Stopped>(stopped.value).signal, JobStopSignal::ControlPlaneCancel);
  EXPECT_EQ(backends.embedded.size(), 1u);

  // The channel keeps its last signal, so without this reset the next run would stop before its
  // first input. The hook must go as well, or it would cancel after "a" and the failing input
  // would not be reached.
  stop_sender.send(JobStopSignal::Continue);
  backends.after_embedding = nullptr;
  // The failing index is worked out from the size of this record, so a leftover entry would shift
  // it.
  backends.embedded.clear();
  backends.fail_embedding_at = 1;
  // "a" succeeds, "b" is recorded and throws, and "c" is not reached. The vector already made for
  // "a" does not turn the result into a completion.
  const auto failure = failure_of(run(job_with(std::nullopt), prepared(PreparedJob::Embeddings{3, {"a", "b", "c"}})));
  EXPECT_EQ(failure.failure_class, NodeJobFailureClass::ProcessFailure);
  EXPECT_EQ(backends.embedded.size(), 2u) << "the inputs after a failed one are not run";
}

TEST_F(JobExecutionTest, AStopSetBeforeTheStartEndsEveryKindAtOnce) {
  // Sent once and left set, so it applies to all four runs below.
  stop_sender.send(JobStopSignal::RuntimeDeadline);
  for (PreparedJob::Kind kind : std::vector<PreparedJob::Kind>{
           PreparedJob::Embeddings{3, {"a"}}, PreparedJob::RustAudit{}, PreparedJob::OpenClaw{}}) {
    const auto outcome = run(job_with(std::nullopt), prepared(std::move(kind)));
    // RuntimeDeadline must be the signal that was sent; a runner that had been started would have
    // answered Shutdown.
    EXPECT_EQ(std::get<JobExecutionOutcome::Stopped>(outcome.value).signal, JobStopSignal::RuntimeDeadline);
  }
  EXPECT_TRUE(backends.embedded.empty());
  EXPECT_EQ(backends.runner_calls, 0);
  // Nor does a generating kind start a generation.
  const auto prompt = run(job_with(std::nullopt), prepared(PreparedJob::Prompt{"p"}));
  EXPECT_EQ(std::get<JobExecutionOutcome::Stopped>(prompt.value).signal, JobStopSignal::RuntimeDeadline);
  EXPECT_TRUE(backends.prompts.empty());
}

}  // namespace
}  // namespace zarn::runtime
