#include "src/backends/mlx/mlx_generation.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <variant>

#include "core/error/error.hpp"
#include "core/json/utf8.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8_stream.hpp"
#include "core/wire/codec.hpp"
#include "src/async/task.hpp"
#include "src/async/time.hpp"
#include "src/backends/llama/tool_output.hpp"
#include "src/backends/mlx/mlx_helper.hpp"
#include "src/execution/execution_failure.hpp"
#include "src/execution/generation_progress.hpp"
#include "src/execution/output_cleanup.hpp"

namespace zarn::backends {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using MlxClock = std::chrono::steady_clock;

std::uint64_t mlx_elapsed_ms(MlxClock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(MlxClock::now() - start).count());
}

// Progress while text streams and the clean-up at the end, the same for both ways of running
// the helper. Every update, streamed or final, shows the text the job would be told of the output
// so far, so that the joined deltas and the last hash tell the job's output. Not shared: it
// belongs to the generation's task.
class MlxOutputTracker {
 public:
  // `trim_first`: the output is trimmed before the stop sequences are looked for (the
  // per-request helper's text).
  MlxOutputTracker(const MlxGenerationRequest& request, execution::ProgressSender& progress, bool trim_first)
      : request_(request), progress_(progress), trim_first_(trim_first) {}

  // `output` is all text so far. Throws the output-limit error.
  void on_output(std::string_view output) {
    if (output.size() > request_.max_output_bytes) {
      execution::ensure_completion_output_within_limit(request_.max_output_bytes, output);
    }
    if (!execution::should_emit_streaming_progress(last_emission_, request_.progress_min_interval)) return;
    progress_.send(execution::build_generation_progress_update(told_text(output), request_.chat,
                                                                request_.stop_sequences, false, state_));
  }

  // The final text, whose final update is sent.
  std::string final_text(std::string_view output) {
    std::string text = told_text(output);
    progress_.send(
        execution::build_generation_progress_update(text, request_.chat, request_.stop_sequences, true, state_));
    return text;
  }

  // Completed with `text`, unless it is empty and the job is no chat that accepts an empty answer.
  TextGenerationOutcome completed(std::string text, MlxClock::time_point start, std::string_view empty_error) const {
    if (text.empty() && (request_.chat == nullptr || !execution::chat_empty_output_is_acceptable(*request_.chat))) {
      throw Error(std::string(empty_error));
    }
    const auto reason = execution::infer_generation_finish_reason(request_.job->parameters, request_.chat, text);
    return {TextGenerationOutcome::Completed{std::move(text), mlx_elapsed_ms(start), reason}};
  }

 private:
  // What the job is told of `output`: cut before the first stop sequence, hidden reasoning
  // removed, trimmed.
  std::string told_text(std::string_view output) const {
    if (trim_first_) output = text::trim(output);
    const execution::StopCut cut = execution::apply_stop_sequences(output, request_.stop_sequences);
    std::string storage;
    return std::string(text::trim(execution::sanitize_user_visible_chat_output(cut.text, request_.chat, storage)));
  }

  const MlxGenerationRequest& request_;
  execution::ProgressSender& progress_;
  const bool trim_first_;
  execution::StreamingProgressState state_;
  std::optional<MlxClock::time_point> last_emission_;
};

// How writing a request to a helper ended.
enum class MlxWrite { Written, TimedOut, Stopped };

// Writes `bytes` to the helper before `deadline`, unless the job's stop comes first (its signal
// is left in `stopped`). Throws `Error` `failure` over the write error.
boost::asio::awaitable<MlxWrite> write_to_mlx_helper(async::Pipe& input, std::string_view bytes,
                                                      MlxClock::time_point deadline, execution::JobStopReceiver& stop,
                                                      std::optional<execution::JobStopSignal>& stopped,
                                                      const char* failure) {
  auto written = co_await (
      async::settled(boost::asio::async_write(input, boost::asio::buffer(bytes), boost::asio::use_awaitable)) ||
      execution::job_stop_requested(stop) || async::sleep_until(deadline));
  if (written.index() == 1) {
    stopped = std::get<1>(written);
    co_return MlxWrite::Stopped;
  }
  if (written.index() == 2) co_return MlxWrite::TimedOut;
  if (const std::exception_ptr error = std::get<0>(written).failure) {
    co_await async::throw_if_cancelled();
    throw Error::wrap(error, failure);
  }
  co_return MlxWrite::Written;
}

}  // namespace

boost::asio::awaitable<std::variant<async::AsyncLock, execution::JobStopSignal>> wait_for_mlx_worker(
    MlxWorkerProcess& worker, execution::JobStopReceiver& stop) {
  if (std::optional<async::AsyncLock> free = worker.lock().try_lock()) co_return std::move(*free);
  auto waited = co_await (worker.lock().lock() || execution::job_stop_requested(stop));
  if (auto* signal = std::get_if<1>(&waited)) co_return *signal;
  co_return std::move(std::get<0>(waited));
}

boost::asio::awaitable<TextGenerationOutcome> generate_on_mlx_worker(std::shared_ptr<MlxWorkerProcess> worker,
                                                                     [[maybe_unused]] async::AsyncLock held,
                                                                     const MlxGenerationRequest& request,
                                                                     execution::ProgressSender progress,
                                                                     execution::JobStopReceiver stop) {
  const std::uint64_t limit_secs = std::max<std::uint64_t>(request.inference_timeout_secs, 1);
  const MlxClock::time_point start = MlxClock::now();
  const MlxClock::time_point deadline = async::deadline_after(async::saturating_seconds(limit_secs));
  async::Pipe* input = worker->input();
  async::LineReader* events = worker->events();
  if (input == nullptr || events == nullptr) throw Error("failed to write resident MLX request");

  const std::string id = request.job->request_id.to_string();
  const std::string line =
      wire::to_json(mlx_worker_generate_request(*request.job, request.input, request.temperature, request.stop_sequences));
  // A helper still loading its model reads nothing yet: a stop during the write ends it too, and
  // the helper, left with half a request, is killed.
  std::optional<execution::JobStopSignal> stopped;
  MlxWrite write = co_await write_to_mlx_helper(*input, line, deadline, stop, stopped, "failed to write resident MLX request");
  if (write == MlxWrite::Written) {
    write = co_await write_to_mlx_helper(*input, "\n", deadline, stop, stopped, "failed to finish resident MLX request");
  }
  if (write == MlxWrite::Stopped) {
    co_await worker->kill();
    co_return TextGenerationOutcome{TextGenerationOutcome::Stopped{*stopped}};
  }
  if (write == MlxWrite::TimedOut) {
    throw Error(fmt::format("resident MLX helper timed out after {}s while accepting request", limit_secs));
  }

  MlxOutputTracker tracker(request, progress, false);
  std::string raw;
  for (;;) {
    auto next = co_await (async::settled(events->next_line()) || execution::job_stop_requested(stop) || async::sleep_until(deadline));
    if (const auto* read = std::get_if<0>(&next); read != nullptr && read->failure) {
      co_await async::throw_if_cancelled();
      throw Error::wrap(read->failure, "failed to read resident MLX event");
    }
    if (const auto* signal = std::get_if<1>(&next)) {
      co_await worker->kill();
      co_return TextGenerationOutcome{TextGenerationOutcome::Stopped{*signal}};
    }
    if (next.index() == 2) {
      co_await worker->kill();
      throw Error(fmt::format("resident MLX helper timed out after {}s", limit_secs));
    }
    const std::optional<std::string>& event_line = *std::get<0>(next).value;
    if (!event_line) {
      // A helper that closed its output may still run, and its standard error ends only with it.
      co_await worker->kill();
      auto last_words = co_await (worker->take_stderr() || execution::job_stop_requested(stop) ||
                                  async::sleep_until(deadline));
      const auto* kept = std::get_if<0>(&last_words);
      const std::string stderr_text = kept != nullptr ? decoded_trimmed(*kept) : std::string();
      throw Error(fmt::format("resident MLX helper exited before completing request: {}",
                              stderr_text.empty() ? "no stderr" : stderr_text));
    }
    if (!json::utf8::is_valid(*event_line)) {
      throw Error::wrap(std::make_exception_ptr(Error("stream did not contain valid UTF-8")),
                        "failed to read resident MLX event");
    }
    MlxWorkerEvent event;
    try {
      event = wire::from_json<MlxWorkerEvent>(*event_line);
    } catch (const std::exception&) {
      throw Error::wrap(std::current_exception(),
                        fmt::format("resident MLX helper emitted invalid event: {}", *event_line));
    }
    if (event.id != id) continue;
    if (event.event == "chunk") {
      if (!event.text) continue;
      raw += *event.text;
      tracker.on_output(raw);
    } else if (event.event == "error") {
      throw Error(fmt::format("resident MLX helper failed: {}", event.error.value_or("unknown error")));
    } else if (event.event == "done") {
      co_return tracker.completed(tracker.final_text(raw), start, "resident MLX helper returned empty output");
    }
  }
}

namespace {

// The parts of a running per-request helper that outlive one read: the child, its pipes and
// the task that reads its standard error.
struct MlxHelperRun {
  async::ChildProcess child;
  async::Pipe output;
  async::TaskHandle stderr_reader;
  std::shared_ptr<async::CapturedOutput> stderr_bytes;
};

// What a per-request helper may write to standard error and have shown in a failure.
constexpr std::size_t kMlxHelperStderrBytes = 64 * 1024;

bool is_end_of_stream(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& error) {
    return error.code() == boost::asio::error::eof;
  } catch (...) {
    return false;
  }
}

// Once the helper's output has ended: its exit, then the end of its standard error.
boost::asio::awaitable<async::ExitStatus> mlx_helper_finished(MlxHelperRun& run) {
  const async::ExitStatus status = co_await run.child.wait();
  co_await run.stderr_reader.join();
  co_return status;
}

boost::asio::awaitable<void> stop_mlx_helper(MlxHelperRun& run) {
  run.child.kill();
  (void)co_await async::failure_of(run.child.wait());
  run.stderr_reader.abort();
  co_await async::throw_if_cancelled();
}

}  // namespace

boost::asio::awaitable<TextGenerationOutcome> run_mlx_helper_generation(std::string python, std::string model,
                                                                        const MlxGenerationRequest& request,
                                                                        execution::ProgressSender progress,
                                                                        execution::JobStopReceiver stop) {
  const MlxClock::time_point start = MlxClock::now();
  const MlxClock::time_point deadline =
      async::deadline_after(async::saturating_seconds(request.inference_timeout_secs));
  const auto executor = co_await boost::asio::this_coro::executor;
  std::vector<std::string> options = mlx_generate_options(model, request.input, request.job->parameters,
                                                          request.temperature, request.stop_sequences);
  async::Command command = mlx_helper_command(python, "generate", std::move(options));
  // The interpreter's file may lie on a mount that stopped answering: the start is bound by the
  // stop and the time limit like the rest of the run (a start left behind kills its child).
  auto started = co_await (
      async::settled(async::ChildProcess::start(
          command, {.input = async::Stdio::Piped, .output = async::Stdio::Piped, .error = async::Stdio::Piped})) ||
      execution::job_stop_requested(stop) || async::sleep_until(deadline));
  if (const auto* signal = std::get_if<1>(&started)) {
    co_return TextGenerationOutcome{TextGenerationOutcome::Stopped{*signal}};
  }
  if (started.index() == 2) throw Error(fmt::format("MLX helper timed out after {}s", request.inference_timeout_secs));
  if (const std::exception_ptr failure = std::get<0>(started).failure) {
    co_await async::throw_if_cancelled();
    throw Error::wrap(failure, fmt::format("failed to start MLX helper via {}", python));
  }
  std::optional<async::ChildProcess>& child = std::get<0>(started).value;
  const execution::BackendProcessMark backend_process = progress.mark_backend_process(child->id());
  auto pipes = std::move(child->pipes);
  if (!pipes.output) throw Error("failed to capture MLX helper stdout");
  if (!pipes.error) throw Error("failed to capture MLX helper stderr");
  auto stderr_bytes = std::make_shared<async::CapturedOutput>();
  auto stderr_pipe = std::make_shared<async::Pipe>(std::move(*pipes.error));
  MlxHelperRun run{std::move(*child), std::move(*pipes.output), {}, stderr_bytes};
  run.stderr_reader = async::spawn(
      executor,
      [](std::shared_ptr<async::Pipe> pipe, std::shared_ptr<async::CapturedOutput> sink) -> boost::asio::awaitable<void> {
        co_await async::read_capped_into(*pipe, kMlxHelperStderrBytes, *sink);
      }(stderr_pipe, stderr_bytes),
      "mlx-helper-stderr");

  // The helper reads its prompt only once its model has loaded: the write is bound by the time
  // limit and the stop like the rest of the run.
  MlxWrite write = MlxWrite::Written;
  std::optional<execution::JobStopSignal> stopped;
  std::exception_ptr write_error;
  if (pipes.input) {
    async::Pipe input = std::move(*pipes.input);
    auto writing = async::settled(
        write_to_mlx_helper(input, request.input.text, deadline, stop, stopped, "failed to write MLX prompt"));
    async::Settled<MlxWrite> wrote = co_await std::move(writing);
    write_error = wrote.failure;
    if (wrote.value) write = *wrote.value;
  }
  if (write_error) {
    co_await async::throw_if_cancelled();
    co_await stop_mlx_helper(run);
    std::rethrow_exception(write_error);
  }
  if (write == MlxWrite::Stopped) {
    co_await stop_mlx_helper(run);
    co_return TextGenerationOutcome{TextGenerationOutcome::Stopped{*stopped}};
  }
  if (write == MlxWrite::TimedOut) {
    co_await stop_mlx_helper(run);
    throw Error(fmt::format("MLX helper timed out after {}s", request.inference_timeout_secs));
  }

  MlxOutputTracker tracker(request, progress, true);
  text::Utf8StreamDecoder utf8;
  std::string decoded;
  std::array<char, 4096> buffer{};
  bool output_open = true;
  for (;;) {
    std::exception_ptr failure;
    bool timed_out = false;
    std::size_t read = 0;
    if (output_open) {
      auto next = co_await (async::settled(run.output.async_read_some(boost::asio::buffer(buffer), boost::asio::use_awaitable)) ||
                            execution::job_stop_requested(stop) || async::sleep_until(deadline));
      if (auto* piece = std::get_if<0>(&next)) {
        failure = piece->failure;
        read = piece->value.value_or(0);
      }
      if (next.index() == 1) stopped = std::get<1>(next);
      timed_out = next.index() == 2;
    } else {
      // The output has ended, but the helper may linger: its end is still bound by the stop and
      // the limit.
      auto next = co_await (async::settled(mlx_helper_finished(run)) || execution::job_stop_requested(stop) ||
                            async::sleep_until(deadline));
      if (auto* exited = std::get_if<0>(&next); exited != nullptr && exited->failure) failure = exited->failure;
      if (next.index() == 0 && !failure) break;
      if (next.index() == 1) stopped = std::get<1>(next);
      timed_out = next.index() == 2;
    }
    std::string piece;
    if (failure && output_open && is_end_of_stream(failure)) {
      output_open = false;
      piece = utf8.finish();
    } else if (failure) {
      co_await async::throw_if_cancelled();
      co_await stop_mlx_helper(run);
      throw Error::wrap(failure, output_open ? "failed to read MLX helper stdout" : "failed while waiting for MLX helper");
    } else if (stopped) {
      co_await stop_mlx_helper(run);
      co_return TextGenerationOutcome{TextGenerationOutcome::Stopped{*stopped}};
    } else if (timed_out) {
      co_await stop_mlx_helper(run);
      throw Error(fmt::format("MLX helper timed out after {}s", request.inference_timeout_secs));
    } else {
      piece = utf8.feed(std::string_view(buffer.data(), read));
    }
    if (piece.empty()) continue;
    decoded += piece;
    std::exception_ptr limit_error;
    try {
      tracker.on_output(decoded);
    } catch (...) {
      limit_error = std::current_exception();
    }
    if (limit_error) {
      co_await stop_mlx_helper(run);
      std::rethrow_exception(limit_error);
    }
  }
  const std::uint64_t duration_ms = mlx_elapsed_ms(start);
  const async::ExitStatus status = *run.child.exit_status();
  const std::string text = tracker.final_text(decoded);
  const std::string stderr_text = decoded_trimmed(run.stderr_bytes->bytes);
  if (!status.success()) {
    throw Error(fmt::format("MLX helper exited with status {}: {}", exit_code_text(status),
                            stderr_text.empty() ? text : stderr_text));
  }
  auto outcome = tracker.completed(text, start, "MLX helper returned empty output");
  std::get<TextGenerationOutcome::Completed>(outcome.value).duration_ms = duration_ms;
  co_return outcome;
}

}  // namespace zarn::backends
