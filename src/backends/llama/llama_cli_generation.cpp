/*
 * Runs one `llama-cli` process per request: the prompt goes to a file, the tool is started on it,
 * its output is read until it closes, and after the exit the text becomes the outcome. The waits
 * for start, output and exit are races with one branch order, the work first, the stop signal
 * second and the deadline third, and the code behind them relies on these indexes. Meanwhile a
 * separate task drains standard error, which serves as the error text when the tool fails.
 */
#include "src/backends/llama/llama_cli_generation.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>
#include <optional>

#include "core/error/error.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8_stream.hpp"
#include "src/async/task.hpp"
#include "src/async/time.hpp"
#include "src/backends/llama/llama_server_pool.hpp"
#include "src/backends/llama/tool_output.hpp"
#include "src/backends/llama/tool_prompt_file.hpp"
#include "src/execution/execution_failure.hpp"
#include "src/execution/output_cleanup.hpp"

namespace zarn::backends {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

ArgList llama_cli_generation_args(const LlamaCliSettings& settings, const GenerationRequest& request,
                                  const model_cache::ModelSource& source, const std::filesystem::path& prompt_file) {
  const models::InferenceParameters& sampling = request.job->parameters;
  // "--no-escape" keeps llama.cpp from turning a backslash followed by "n" in the prompt into a
  // line break, and "--no-display-prompt" keeps the prompt from being echoed into the output read
  // as the answer.
  ArgList args{"--simple-io",    "--log-disable",   "--no-escape", "--no-display-prompt",
               "--no-show-timings", "--single-turn", "--ctx-size",  std::to_string(settings.context_size)};
  if (settings.prompt_cache) {
    args.insert(args.end(), {"--prompt-cache", settings.prompt_cache->string()});
    if (settings.prompt_cache_all) args.emplace_back("--prompt-cache-all");
  }
  // The temperature comes from the request, while the token limit, top-p and seed come from the
  // job's parameters.
  args.insert(args.end(), {"--n-predict", std::to_string(sampling.max_tokens), "--temp",
                           shortest_float_text(request.temperature)});
  if (sampling.top_p) args.insert(args.end(), {"--top-p", shortest_float_text(*sampling.top_p)});
  if (sampling.seed) args.insert(args.end(), {"--seed", std::to_string(*sampling.seed)});
  if (settings.draft_model) args.insert(args.end(), {"--model-draft", settings.draft_model->string()});
  // The option is repeated with one sequence at a time. The finished output is cut at the same
  // sequences again in `run_llama_cli_generation`.
  for (const std::string& stop : request.stop_sequences) args.insert(args.end(), {"--reverse-prompt", stop});
  args.insert(args.end(), {"--file", prompt_file.string()});
  if (settings.reasoning_off) args.insert(args.end(), {"--reasoning", "off"});
  if (settings.threads) args.insert(args.end(), {"--threads", std::to_string(*settings.threads)});
  if (settings.gpu_layers) args.insert(args.end(), {"--gpu-layers", *settings.gpu_layers});
  apply_llama_rpc_args(args, settings.llama_rpc_servers, settings.llama_tensor_split);
  apply_llama_model_args(args, source);
  return args;
}

// Example: a 20000-byte prompt and a context of 4096 give an estimate of 5000 and a budget of
// 3482; the smaller, 3482, is below 4096, so the rule holds. With a context of 1 both values are
// at least 1 and it does not.
bool llama_cli_draft_rule_holds(const models::NodeJob& job, std::string_view prompt, std::uint32_t context_size) {
  if (job.adaptive_speculative_decoding == false) return false;
  if (job.parameters.max_tokens < 128) return false;
  constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
  const std::uint64_t bytes = std::min<std::uint64_t>(prompt.size(), kMax32);
  // Rounds up to whole tokens, 10 bytes giving 13 / 4 = 3; the 64-bit type leaves room for the
  // added 3.
  const std::uint64_t estimate = std::max<std::uint64_t>(1, std::min(bytes + 3, kMax32) / 4);
  const float scaled = std::round(0.85f * static_cast<float>(context_size));
  const std::uint64_t budget =
      std::max<std::uint64_t>(1, scaled >= 4294967296.0f ? kMax32 : static_cast<std::uint64_t>(scaled));
  return std::min(budget, estimate) < context_size;
}

namespace {

// The kill of a stop, a time-out or an output over the limit: the child's group is killed and
// the child reaped.
asio::awaitable<void> kill_llama_cli(async::ChildProcess& child) {
  child.kill();
  (void)co_await async::failure_of(child.wait());
  // The result of the wait above is discarded, so a cancellation that arrived during it has to be
  // raised here.
  co_await async::throw_if_cancelled();
}

// When the stop (branch 1) or the time limit (branch 2) won a race with the tool: the tool is
// killed, then the stop is the outcome or the time-out is thrown. None when the tool's own
// branch won.
template <class Event>
asio::awaitable<std::optional<TextGenerationOutcome>> ended_by_stop_or_limit(const Event& event,
                                                                             async::ChildProcess& child,
                                                                             std::uint64_t inference_timeout_secs) {
  // A template, because the races it serves carry different results in branch 0. On none the child
  // is left running and the caller takes that result itself.
  if (event.index() == 0) co_return std::nullopt;
  co_await kill_llama_cli(child);
  if (event.index() == 2) throw Error(fmt::format("llama-cli timed out after {}s", inference_timeout_secs));
  co_return TextGenerationOutcome{TextGenerationOutcome::Stopped{std::get<1>(event)}};
}

// What a llama-cli run reads from the disk before it answers: its prompt file and the tool.
struct StartedLlamaCli {
  // Declared before `child` and so destroyed after it: the tool is given this file by path and may
  // still be reading it.
  ToolPromptFile prompt_file;
  async::ChildProcess child;
};

asio::awaitable<StartedLlamaCli> start_llama_cli(const LlamaCliSettings& settings,
                                                 const model_cache::ModelSource& source,
                                                 const GenerationRequest& request) {
  // Stands outside the `try`, so a failure to write the prompt is not reported as a failure to
  // start the program.
  ToolPromptFile prompt_file = co_await ToolPromptFile::written(request.prompt);
  const async::Command command{.program = settings.llama_cli_path,
                               .args = llama_cli_generation_args(settings, request, source, prompt_file.path())};
  // An optional lets the child be created inside the `try` and still be used after it.
  std::optional<async::ChildProcess> child;
  try {
    child.emplace(co_await async::ChildProcess::start(command, {.output = async::Stdio::Piped, .error = async::Stdio::Piped}));
  } catch (...) {
    rethrow_with_context(fmt::format("failed to start {}", settings.llama_cli_path));
  }
  co_return StartedLlamaCli{std::move(prompt_file), std::move(*child)};
}

// Once the tool's output has ended: its exit, then the end of its standard error.
asio::awaitable<async::ExitStatus> llama_cli_finished(async::ChildProcess& child, const async::TaskHandle& stderr_drain) {
  // Joining the drain after the exit means that the collected error text is complete when the
  // caller reads it.
  const async::ExitStatus status = co_await child.wait();
  co_await stderr_drain.join();
  co_return status;
}

}  // namespace

// `settings` and `source` are taken by value and live in the coroutine's frame; `request` is a
// reference and has to outlive the run.
asio::awaitable<TextGenerationOutcome> run_llama_cli_generation(LlamaCliSettings settings,
                                                                model_cache::ModelSource source,
                                                                GenerationRequest& request) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Taken before the prompt file is written, so the reported duration includes the start of the
  // tool and the loading of the model.
  const auto start = std::chrono::steady_clock::now();
  // Computed once and shared by the three races: with a limit of 60 seconds, a start that takes 5
  // leaves 55 for output and exit together.
  const auto deadline = async::deadline_after(async::saturating_seconds(request.inference_timeout_secs));
  // The prompt file's folder and the tool's may not answer: the job's stop and its time limit
  // end the wait for them too.
  auto started = co_await (async::settled(start_llama_cli(settings, source, request)) ||
                           execution::job_stop_requested(request.stop) || async::sleep_until(deadline));
  if (started.index() == 1) co_return TextGenerationOutcome{TextGenerationOutcome::Stopped{std::get<1>(started)}};
  if (started.index() == 2) throw Error(fmt::format("llama-cli timed out after {}s", request.inference_timeout_secs));
  // The `||` of Asio waits for a branch that succeeds, so a start that threw would leave the race
  // running until the stop or the deadline. `settled` returns the failure as a value, which ends
  // the race at once.
  async::Settled<StartedLlamaCli>& run = std::get<0>(started);
  if (run.failure) std::rethrow_exception(run.failure);
  // Points into `started`, which lives as long as the coroutine and keeps the prompt file with it.
  async::ChildProcess* const child = &run.value->child;
  if (!child->pipes.output) throw Error("failed to capture llama-cli stdout");
  if (!child->pipes.error) throw Error("failed to capture llama-cli stderr");
  async::Pipe stdout_pipe = std::move(*child->pipes.output);
  // A moved-from optional still counts as holding a value; the reset makes it empty.
  child->pipes.output.reset();
  // Has to run beside the loop below, which reads standard output alone: a tool that filled an
  // unread error pipe would block and stop answering.
  StandardErrorDrain stderr_drain = drain_standard_error(executor, std::move(*child->pipes.error));
  child->pipes.error.reset();
  const execution::BackendProcessMark backend_process = request.progress.mark_backend_process(child->id());

  // One decoder serves all reads, since a read of up to 4096 bytes can end in the middle of a
  // multi-byte character.
  text::Utf8StreamDecoder utf8;
  std::string stdout_text;
  execution::StreamingProgressState progress_state;
  std::optional<std::chrono::steady_clock::time_point> last_update;
  std::array<char, 4096> buffer{};
  for (;;) {
    // End of file thrown as an exception would not win the race, for the reason given at the
    // start; redirected into this variable, it completes the read normally.
    boost::system::error_code read_error;
    auto event = co_await (stdout_pipe.async_read_some(asio::buffer(buffer),
                                                       asio::redirect_error(asio::use_awaitable, read_error)) ||
                           execution::job_stop_requested(request.stop) || async::sleep_until(deadline));
    auto ended = co_await ended_by_stop_or_limit(event, *child, request.inference_timeout_secs);
    if (ended) co_return std::move(*ended);
    const std::size_t n = std::get<0>(event);
    if (n > 0) {
      stdout_text += utf8.feed(std::string_view(buffer.data(), n));
      // Works on the whole text so far, not on the new piece, and the limit below applies to the
      // extracted answer rather than to the raw output. An answer of exactly the limit passes.
      const std::string current = execution::extract_generation(stdout_text, request.prompt);
      if (current.size() > request.max_completion_output_bytes) {
        try {
          execution::ensure_completion_output_within_limit(request.max_completion_output_bytes, current);
        } catch (...) {
          // C++ allows no `co_await` in a handler, so `kill_llama_cli` cannot be used here; the
          // child is killed without waiting for its exit.
          child->kill();
          throw;
        }
      }
      // Updates inside the interval are skipped, which loses nothing: each one is built from the
      // full text, and a final one follows the exit.
      if (execution::should_emit_streaming_progress(last_update, request.progress_update_min_interval)) {
        request.progress.send(execution::build_generation_progress_update(current, request.chat,
                                                                          request.stop_sequences, false, progress_state));
      }
    }
    // Checked after the bytes are handled, so data that arrives together with an error still
    // counts.
    if (read_error == asio::error::eof) break;
    if (read_error) {
      throw Error::wrap(std::make_exception_ptr(boost::system::system_error(read_error)),
                        "failed to read llama-cli stdout");
    }
  }
  stdout_text += utf8.finish();
  // A tool may close its output and linger: its end is still bound by the stop and the limit.
  auto finished = co_await (async::settled(llama_cli_finished(*child, stderr_drain.task)) ||
                            execution::job_stop_requested(request.stop) || async::sleep_until(deadline));
  auto ended = co_await ended_by_stop_or_limit(finished, *child, request.inference_timeout_secs);
  if (ended) co_return std::move(*ended);
  async::Settled<async::ExitStatus>& exited = std::get<0>(finished);
  if (exited.failure) {
    // `settled` also catches a cancellation; raising it first keeps it from being wrapped as a
    // failed wait.
    co_await async::throw_if_cancelled();
    throw Error::wrap(exited.failure, fmt::format("failed while waiting for {}", settings.llama_cli_path));
  }
  const async::ExitStatus status = *exited.value;
  const auto duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  const std::string raw_output(text::trim(stdout_text));
  const std::string error_text = decoded_trimmed(stderr_drain.collected->bytes());
  // A failed exit outweighs text that has already been streamed. Standard output stands in for the
  // message when standard error is empty.
  if (!status.success()) {
    throw Error(fmt::format("llama-cli exited with status {}: {}", exit_code_text(status),
                            error_text.empty() ? raw_output : error_text));
  }
  const std::string extracted = execution::extract_generation(raw_output, request.prompt);
  const std::string output = std::string(execution::apply_stop_sequences(extracted, request.stop_sequences).text);
  // Sent whatever the interval says, with `true` marking it as final, and before the check for
  // empty output, so it goes out even when that check throws.
  request.progress.send(
      execution::build_generation_progress_update(output, request.chat, request.stop_sequences, true, progress_state));
  // Empty text is an error unless the request is a chat whose rules accept it.
  if (output.empty() && !(request.chat && execution::chat_empty_output_is_acceptable(*request.chat))) {
    throw Error("llama-cli returned empty output");
  }
  co_return TextGenerationOutcome{TextGenerationOutcome::Completed{
      output, duration_ms, execution::infer_generation_finish_reason(request.job->parameters, request.chat, output)}};
}

}  // namespace zarn::backends
