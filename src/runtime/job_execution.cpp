/*
 * Runs a prepared job to one outcome: completed, stopped or failed. The dispatcher at the end
 * picks a road by the job's kind; prompt and chat share one guarded generation step, then check
 * the output size, count tokens and fill in a completion. Chat adds a loop that parses the answer
 * and may generate again, summing tokens and time over the rounds. Errors thrown by generation or
 * embedding are caught as exception pointers and turned into failed outcomes, and the stop signal
 * is read before new work begins.
 */
#include "src/runtime/job_execution.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <limits>
#include <optional>
#include <utility>
#include <variant>

#include "src/execution/execution_failure.hpp"
#include "src/tool_protocol/chat_output.hpp"
#include "src/tool_protocol/repair_prompt.hpp"

namespace zarn::runtime {
namespace {

namespace asio = boost::asio;
using execution::JobExecutionOutcome;
using execution::JobStopSignal;
using execution::PreparedJob;
using models::InferenceFinishReason;
using models::JobExecutionFailure;
using Clock = std::chrono::steady_clock;

JobExecutionOutcome stopped(JobStopSignal signal) { return JobExecutionOutcome{JobExecutionOutcome::Stopped{signal}}; }
JobExecutionOutcome failed(JobExecutionFailure failure) {
  return JobExecutionOutcome{JobExecutionOutcome::Failed{std::move(failure)}};
}
// Takes the exception as a pointer, so a caller can leave its catch block first and still have the
// failure derived from the original error.
JobExecutionOutcome failed_by(const std::exception_ptr& error) {
  return failed(JobExecutionFailure::from_runtime_error(error));
}

// Compares b with the room left above a, so the test itself cannot overflow: for a = 4294967290
// and b = 10 the room is 5, and the result stays at 4294967295 instead of wrapping to 4.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  return b > std::numeric_limits<std::uint32_t>::max() - a ? std::numeric_limits<std::uint32_t>::max() : a + b;
}
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
// The steady clock keeps the difference from going negative when the wall clock is set back, which
// the cast to unsigned would turn into a huge number. Fractions of a millisecond are dropped.
std::uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Fills in only what is known before the run, the claim and the input token count. Each road must
// set the output, the output tokens, the duration and the finish reason itself.
models::NodeJobCompletionRequest completion_of(const models::NodeJob& job, const PreparedJob& prepared) {
  models::NodeJobCompletionRequest completion;
  completion.claim_id = job.claim_id;
  completion.tokens_in = prepared.tokens_in;
  return completion;
}

// One generation whose error, if any, is kept for the caller: a `co_await` may not sit in a
// catch block.
struct GenerationAttempt {
  // After an attempt exactly one of the two fields is set. Callers test error first, and only then
  // may they dereference outcome.
  std::optional<backends::TextGenerationOutcome> outcome;
  std::exception_ptr error;
};

asio::awaitable<GenerationAttempt> attempt_generation(JobExecutionBackends& backends, const models::NodeJob& job,
                                                      std::string prompt, const models::ChatExecutionRequest* chat,
                                                      execution::ProgressSender progress,
                                                      execution::JobStopReceiver stop) {
  GenerationAttempt attempt;
  // A job stopped while it was prepared (or between repair attempts) starts no generation: a
  // quick backend could otherwise finish before it looks at the signal.
  if (const JobStopSignal signal = stop.current(); signal != JobStopSignal::Continue) {
    // Reported in the same form a backend uses for a halted run, so callers handle both cases with
    // one check.
    attempt.outcome.emplace(backends::TextGenerationOutcome{backends::TextGenerationOutcome::Stopped{signal}});
    co_return attempt;
  }
  try {
    auto outcome = co_await backends.run_text_generation(job, std::move(prompt), chat, std::move(progress),
                                                         std::move(stop));
    attempt.outcome.emplace(std::move(outcome));
  } catch (...) {
    attempt.error = std::current_exception();
  }
  co_return attempt;
}

// The output size check of prompt and chat answers; the error, if any.
std::exception_ptr output_size_error(const JobExecutionBackends& backends, const std::string& output) {
  // Turns the limit check's exception into a value; a null pointer means the output fits.
  try {
    execution::ensure_completion_output_within_limit(backends.max_completion_output_bytes(), output);
    return nullptr;
  } catch (...) {
    return std::current_exception();
  }
}

asio::awaitable<JobExecutionOutcome> execute_prompt(JobExecutionBackends& backends, const models::NodeJob& job,
                                                    const PreparedJob& prepared, const PreparedJob::Prompt& prompt,
                                                    execution::ProgressSender progress,
                                                    execution::JobStopReceiver stop) {
  // This road generates once, so the progress sender and stop receiver can be moved away; the chat
  // loop has to copy them.
  GenerationAttempt attempt =
      co_await attempt_generation(backends, job, prompt.prompt, nullptr, std::move(progress), std::move(stop));
  if (attempt.error) co_return failed_by(attempt.error);
  if (const auto* halted = std::get_if<backends::TextGenerationOutcome::Stopped>(&attempt.outcome->value)) {
    co_return stopped(halted->signal);
  }
  auto& generated = std::get<backends::TextGenerationOutcome::Completed>(attempt.outcome->value);
  // The size is checked before the tokens are counted, so an answer over the limit fails the job
  // without a tokenizer run.
  if (const std::exception_ptr too_long = output_size_error(backends, generated.output)) {
    co_return failed_by(too_long);
  }
  // Counting must come before the output is moved into the completion below. The temporary request
  // id lives until the awaited call has finished, so passing it as a view holds.
  const std::uint32_t tokens_out =
      co_await backends.count_tokens(prepared, generated.output, "completion", job.request_id.to_string());

  models::NodeJobCompletionRequest completion = completion_of(job, prepared);
  completion.tokens_out = tokens_out;
  completion.duration_ms = generated.duration_ms;
  completion.finish_reason = finish_reason_by_count(job.parameters.max_tokens, tokens_out, generated.finish_reason);
  completion.output = std::move(generated.output);
  co_return JobExecutionOutcome{JobExecutionOutcome::Completed{std::move(completion)}};
}

// The chat road: generate, parse, and while the answer breaks the tool-call protocol in a way a
// model can mend, generate again with a repair block appended to the prompt.
asio::awaitable<JobExecutionOutcome> execute_chat(JobExecutionBackends& backends, const models::NodeJob& job,
                                                  const PreparedJob& prepared, const PreparedJob::Chat& chat,
                                                  execution::ProgressSender progress,
                                                  execution::JobStopReceiver stop) {
  // Null both when the job carries no execution request and when it carries one of another kind;
  // either way the parser would have no request to check the answer against.
  const models::ChatExecutionRequest* request =
      job.execution ? std::get_if<models::ChatExecutionRequest>(&job.execution->value) : nullptr;
  if (request == nullptr) {
    co_return failed(JobExecutionFailure(models::NodeJobFailureClass::RuntimeFailure,
                                         "chat prepared job was missing chat execution metadata"));
  }

  std::string next_prompt = chat.prompt;
  std::size_t repairs = 0;
  std::uint32_t tokens_sum = 0;
  std::uint64_t duration_sum = 0;
  // Kept outside the loop because each count takes it as a view.
  const std::string request_id = job.request_id.to_string();
  for (;;) {
    // Prompt, progress and stop are passed as copies, since a repair round needs all three again.
    GenerationAttempt attempt = co_await attempt_generation(backends, job, next_prompt, request, progress, stop);
    if (attempt.error) co_return failed_by(attempt.error);
    if (const auto* halted = std::get_if<backends::TextGenerationOutcome::Stopped>(&attempt.outcome->value)) {
      co_return stopped(halted->signal);
    }
    auto& generated = std::get<backends::TextGenerationOutcome::Completed>(attempt.outcome->value);
    // Added before the checks below, so rounds whose answer is later rejected also count towards
    // the reported time.
    duration_sum = saturating_add(duration_sum, generated.duration_ms);
    if (const std::exception_ptr too_long = output_size_error(backends, generated.output)) {
      co_return failed_by(too_long);
    }
    const std::uint32_t tokens = co_await backends.count_tokens(prepared, generated.output, "chat_completion", request_id);
    // The sum covers every round, while the finish reason looks at the last round alone. With a
    // limit of 300 and rounds of 200 and 150 tokens, the job reports 350 tokens but not Length, as
    // 150 is under the limit.
    tokens_sum = saturating_add(tokens_sum, tokens);

    tool_protocol::ChatOutputOutcome parsed = tool_protocol::parse_chat_execution_output(generated.output, *request);
    if (auto* result = std::get_if<models::ChatExecutionResult>(&parsed)) {
      models::NodeJobCompletionRequest completion = completion_of(job, prepared);
      completion.tokens_out = tokens_sum;
      completion.duration_ms = duration_sum;
      // Tool calls take precedence over the count, so an answer that parsed into calls reports
      // ToolCalls even when it used up max_tokens.
      completion.finish_reason = result->tool_calls ? InferenceFinishReason::ToolCalls
                                                    : finish_reason_by_count(job.parameters.max_tokens, tokens,
                                                                             generated.finish_reason);
      completion.execution_result = models::InferenceExecutionResult{std::move(*result)};
      // The raw text goes along with the parsed result, and it is that of the last round only.
      completion.output = std::move(generated.output);
      co_return JobExecutionOutcome{JobExecutionOutcome::Completed{std::move(completion)}};
    }
    auto& failure = std::get<JobExecutionFailure>(parsed);
    // Here repairs is the number of rounds already spent on mending, 0 for the first broken
    // answer, so the increment must stay below this test.
    if (!tool_protocol::tool_protocol_failure_is_repairable(*request, failure, repairs)) {
      co_return failed(std::move(failure));
    }
    ++repairs;
    // Builds on the prompt of the round that just failed, not on chat.prompt, so the repair blocks
    // of earlier rounds stay in view of the model.
    next_prompt =
        tool_protocol::render_tool_protocol_repair_prompt(next_prompt, *request, failure.message, generated.output);
  }
}

asio::awaitable<JobExecutionOutcome> execute_embeddings(JobExecutionBackends& backends, const models::NodeJob& job,
                                                        const PreparedJob& prepared,
                                                        const PreparedJob::Embeddings& embeddings,
                                                        execution::JobStopReceiver stop) {
  // Taken before the first input, so the duration spans all the runs and the time between them.
  const Clock::time_point start = Clock::now();
  models::EmbeddingsExecutionResult result;
  result.embeddings.reserve(embeddings.inputs.size());
  // Inputs run one after another, so vector i belongs to input i. An empty list completes with
  // zero vectors.
  for (const std::string& input : embeddings.inputs) {
    // The embedding call takes no stop receiver, so a signal that arrives during a run takes
    // effect only once that run returns.
    if (const JobStopSignal signal = stop.current(); signal != JobStopSignal::Continue) co_return stopped(signal);
    std::exception_ptr error;
    try {
      std::vector<float> vector = co_await backends.embed_input(job, input, embeddings.dimensions);
      result.embeddings.push_back(std::move(vector));
    } catch (...) {
      error = std::current_exception();
    }
    // One failed input fails the whole job, and the vectors gathered so far are dropped.
    if (error) co_return failed_by(error);
  }
  // Catches a stop that came during the last input: the job then ends as stopped even though all
  // its vectors are ready.
  if (const JobStopSignal signal = stop.current(); signal != JobStopSignal::Continue) co_return stopped(signal);

  models::NodeJobCompletionRequest completion = completion_of(job, prepared);
  // Reads the vector count, so it must run before result is moved into the completion below.
  completion.output = fmt::format("generated {} embedding vector(s) with dimension {}", result.embeddings.size(),
                                  embeddings.dimensions);
  completion.tokens_out = 0;
  completion.finish_reason = InferenceFinishReason::Stop;
  completion.execution_result = models::InferenceExecutionResult{std::move(result)};
  completion.duration_ms = elapsed_ms(start);
  co_return JobExecutionOutcome{JobExecutionOutcome::Completed{std::move(completion)}};
}

}  // namespace

// Subtracting one and testing with less-than means "reached or passed": for a limit of 100, 100
// tokens give 99 < 100 and so Length, while 99 tokens keep the generation's own reason.
InferenceFinishReason finish_reason_by_count(std::uint32_t max_tokens, std::uint32_t tokens_out,
                                             InferenceFinishReason generated) {
  // Wrapping arithmetic on purpose: a max_tokens of 0 becomes the largest count, which no
  // output is below, so it never reads as "length".
  return static_cast<std::uint32_t>(max_tokens - 1u) < tokens_out ? InferenceFinishReason::Length : generated;
}

// The job, the prepared job and the backends are held by reference across every suspension, so the
// caller must keep them alive until the outcome arrives.
asio::awaitable<JobExecutionOutcome> execute_prepared_job(JobExecutionBackends& backends, const models::NodeJob& job,
                                                          const PreparedJob& prepared,
                                                          execution::ProgressSender progress,
                                                          execution::JobStopReceiver stop) {
  // Prompt and chat go ahead without reading the signal here, because the shared generation step
  // reads it before each attempt.
  if (const auto* prompt = std::get_if<PreparedJob::Prompt>(&prepared.kind)) {
    co_return co_await execute_prompt(backends, job, prepared, *prompt, std::move(progress), std::move(stop));
  }
  if (const auto* chat = std::get_if<PreparedJob::Chat>(&prepared.kind)) {
    co_return co_await execute_chat(backends, job, prepared, *chat, std::move(progress), std::move(stop));
  }
  // The other roads read the signal once before they start anything.
  if (const JobStopSignal signal = stop.current(); signal != JobStopSignal::Continue) co_return stopped(signal);
  if (const auto* embeddings = std::get_if<PreparedJob::Embeddings>(&prepared.kind)) {
    co_return co_await execute_embeddings(backends, job, prepared, *embeddings, std::move(stop));
  }
  if (const auto* audit = std::get_if<PreparedJob::RustAudit>(&prepared.kind)) {
    co_return co_await backends.execute_rust_audit(job, prepared, *audit, std::move(progress), std::move(stop));
  }
  // The last kind is taken without a test, and std::get throws on a mismatch. A kind added to
  // PreparedJob therefore needs its own branch above this line.
  const auto& session = std::get<PreparedJob::OpenClaw>(prepared.kind);
  co_return co_await backends.execute_openclaw(job, prepared, session, std::move(progress), std::move(stop));
}

}  // namespace zarn::runtime
