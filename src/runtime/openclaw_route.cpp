/*
 * Runs an OpenClaw job to its outcome by giving the session a step object that calls back into the
 * runtime to render, generate, count and parse a turn. A stop or a parser rejection met inside a
 * step has no place in that step's return type, so it is thrown through the session and turned
 * into an outcome at the end. A stop can also come back as the session's own result, by way of the
 * separate stop wait.
 */
#include "src/runtime/openclaw_route.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "src/execution/execution_failure.hpp"
#include "src/openclaw/session.hpp"
#include "src/tool_protocol/chat_output.hpp"

namespace zarn::runtime {
namespace {

namespace asio = boost::asio;
using execution::JobExecutionOutcome;
using execution::JobStopSignal;

// A generation ended by the job's stop signal: it ends the session, which is not a failure.
struct GenerationStoppedBySignal {
  JobStopSignal signal;
};
// The parser's verdict on a turn: the job fails with it unchanged, not classed from a text.
struct TurnRejectedByParser {
  models::JobExecutionFailure failure;
};

// Holds references to the runtime, the job and the prepared job, so all three must outlive the
// session.
class RuntimeTurnSteps final : public openclaw::OpenClawTurnSteps {
 public:
  RuntimeTurnSteps(const LlamaCliRuntime& runtime, const models::NodeJob& job, const execution::PreparedJob& prepared,
                   execution::ProgressSender progress, execution::JobStopReceiver stop)
      : runtime_(runtime), job_(job), prepared_(prepared), progress_(std::move(progress)), stop_(std::move(stop)) {}

  asio::awaitable<std::string> render_prompt(const models::ChatExecutionRequest& conversation) override {
    co_return co_await runtime_.render_chat_prompt_cached(conversation);
  }

  asio::awaitable<openclaw::OpenClawGeneration> generate(const models::ChatExecutionRequest& conversation,
                                                         const std::string& prompt) override {
    // The progress sender and stop receiver are passed on without a move, because a later turn of
    // the same session needs them again.
    backends::TextGenerationOutcome outcome =
        co_await runtime_.run_text_generation(job_, prompt, &conversation, progress_, stop_);
    if (const auto* halted = std::get_if<backends::TextGenerationOutcome::Stopped>(&outcome.value)) {
      throw GenerationStoppedBySignal{halted->signal};
    }
    auto& generated = std::get<backends::TextGenerationOutcome::Completed>(outcome.value);
    // Replaced on every completed turn, so that the count that follows uses the server of this
    // generation and not of an earlier one; shared ownership keeps the server object alive until
    // then.
    turn_server_ = std::move(generated.resident_server);
    // The limit is checked while the text is still in `generated`; the return below moves it out.
    execution::ensure_completion_output_within_limit(runtime_.max_completion_output_bytes(), generated.output);
    co_return openclaw::OpenClawGeneration{std::move(generated.output), generated.finish_reason};
  }

  asio::awaitable<std::uint32_t> count_completion_tokens(const std::string& raw_output) override {
    const std::string request_id = job_.request_id.to_string();
    co_return co_await runtime_.count_tokens_with_source_or_estimate(prepared_.source, raw_output,
                                                                     "openclaw_completion", request_id, turn_server_);
  }

  openclaw::OpenClawParsedTurn parse(const std::string& raw_output,
                                     const models::ChatExecutionRequest& conversation) override {
    tool_protocol::ChatOutputOutcome parsed = tool_protocol::parse_chat_execution_output(raw_output, conversation);
    if (auto* failure = std::get_if<models::JobExecutionFailure>(&parsed)) throw TurnRejectedByParser{std::move(*failure)};
    auto& result = std::get<models::ChatExecutionResult>(parsed);
    // A reply without tool calls reaches the session as an empty list.
    return openclaw::OpenClawParsedTurn{std::move(result.content),
                                        result.tool_calls.value_or(std::vector<models::ChatToolCall>{})};
  }

 private:
  const LlamaCliRuntime& runtime_;
  const models::NodeJob& job_;
  const execution::PreparedJob& prepared_;
  execution::ProgressSender progress_;
  execution::JobStopReceiver stop_;
  // The resident server of the last turn's generation, whose output is counted next.
  std::shared_ptr<backends::LlamaServerProcess> turn_server_;
};

// True once the job is to stop; a signal that can no longer change stops it too: nobody is left
// to say the session may go on.
asio::awaitable<bool> openclaw_stop_requested(execution::JobStopReceiver stop) {
  // The signal itself is dropped here; execute_openclaw_job reads it from its own receiver once
  // the session has ended.
  co_await execution::wait_for_job_stop(stop);
  co_return true;
}

// Rethrows to sort the error by its type, so `error` must not be null. The two private types come
// before the catch-all, which would otherwise class a stop as a failure. The parser's failure is
// moved out of the exception object, so an error can be converted only once.
JobExecutionOutcome outcome_of_error(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const GenerationStoppedBySignal& stopped) {
    return JobExecutionOutcome{JobExecutionOutcome::Stopped{stopped.signal}};
  } catch (TurnRejectedByParser& rejected) {
    return JobExecutionOutcome{JobExecutionOutcome::Failed{std::move(rejected.failure)}};
  } catch (...) {
    return JobExecutionOutcome{JobExecutionOutcome::Failed{models::JobExecutionFailure::from_runtime_error(error)}};
  }
}

}  // namespace

asio::awaitable<JobExecutionOutcome> execute_openclaw_job(const LlamaCliRuntime& runtime, const models::NodeJob& job,
                                                         const execution::PreparedJob& prepared,
                                                         const execution::PreparedJob::OpenClaw& session,
                                                         execution::ProgressSender progress,
                                                         execution::JobStopReceiver stop) {
  const openclaw::OpenClawSessionJob session_job{.request = session.request,
                                                 .max_tokens = job.parameters.max_tokens,
                                                 .input_tokens = prepared.tokens_in};
  // `stop` is copied here and again into the wait below, since its current value is read after the
  // session; `progress` has no later use and is moved.
  RuntimeTurnSteps steps(runtime, job, prepared, std::move(progress), stop);
  openclaw::OpenClawStopWait stop_wait = [stop] { return openclaw_stop_requested(stop); };

  std::optional<openclaw::OpenClawSessionOutcome> ended;
  std::exception_ptr error;
  try {
    openclaw::OpenClawSessionOutcome outcome =
        co_await openclaw::run_openclaw_session(runtime.openclaw_host(), session_job, steps, std::move(stop_wait));
    ended.emplace(std::move(outcome));
  } catch (...) {
    error = std::current_exception();
  }
  // Past this line `ended` holds a value, since the try block either sets it or leaves an error;
  // the dereferences below rely on that.
  if (error) co_return outcome_of_error(error);

  if (std::holds_alternative<openclaw::OpenClawStopped>(*ended)) {
    // The wait can end with the signal still at Continue, when no sender is left: that becomes
    // Stopped with Shutdown, while another value is passed on as it is.
    const JobStopSignal signal = stop.current();
    co_return JobExecutionOutcome{
        JobExecutionOutcome::Stopped{signal == JobStopSignal::Continue ? JobStopSignal::Shutdown : signal}};
  }
  auto& completed = std::get<openclaw::OpenClawSessionCompleted>(*ended);
  models::NodeJobCompletionRequest completion;
  completion.claim_id = job.claim_id;
  // The session's own input count is reported, not `prepared.tokens_in`, which was only handed to
  // it at the start.
  completion.tokens_in = completed.tokens_in;
  completion.output = std::move(completed.output);
  completion.tokens_out = completed.tokens_out;
  completion.duration_ms = completed.duration_ms;
  completion.finish_reason = completed.finish_reason;
  completion.execution_result = models::InferenceExecutionResult{std::move(completed.result)};
  co_return JobExecutionOutcome{JobExecutionOutcome::Completed{std::move(completion)}};
}

}  // namespace zarn::runtime
