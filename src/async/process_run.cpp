#include "src/async/process_run.hpp"

#include "core/error/error.hpp"
#include "src/async/task.hpp"
#include "src/async/time.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <array>
#include <csignal>

namespace zarn::async {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// How long the readers may go on once the child has exited or been killed: long enough for what
// is already in the pipes, short enough that a process outside the child's group (one that
// called setsid) holding a pipe cannot keep the run waiting.
constexpr std::chrono::milliseconds kDrainGrace{250};

// Everything below runs inside run()'s own frame, which outlives every piece of it, so the pieces
// share this state by reference.
struct RunState {
  std::optional<ExitStatus> status;
  bool timed_out = false;
  bool stopped = false;
  // The first failure of any piece, in time. `&&` reports a failure as its first operand's
  // exception, which may be the cancellation that the real failure caused in a sibling.
  std::exception_ptr first_failure;
  CapturedOutput stdout_output;
  CapturedOutput stderr_output;
};

Stdio stdio_for(const OutputHandling& handling) {
  return std::holds_alternative<DiscardOutput>(handling) ? Stdio::Null : Stdio::Piped;
}

asio::awaitable<void> feed_input(std::optional<Pipe>& input, const std::optional<std::string>& data) {
  if (!input) co_return;
  boost::system::error_code ec;
  co_await asio::async_write(*input, asio::buffer(*data), asio::redirect_error(asio::use_awaitable, ec));
  input.reset();
  // The child may exit (or close its input) without reading everything: that is its business.
  if (ec && ec != asio::error::broken_pipe) throw boost::system::system_error(ec, "failed to write child stdin");
}

// The callback's own exception passes through unchanged; read errors get the stream's name.
asio::awaitable<void> stream_lines(Pipe pipe, const StreamLines& lines, const char* stream) {
  LineReader reader(std::move(pipe), lines.max_line_bytes);
  for (;;) {
    std::optional<std::string> line;
    try {
      line = co_await reader.next_line();
    } catch (...) {
      rethrow_with_context(fmt::format("failed to read child {}", stream));
    }
    if (!line) co_return;
    lines.on_line(*line);
  }
}

asio::awaitable<void> drain_output(std::optional<Pipe>& pipe, const OutputHandling& handling, CapturedOutput& sink,
                                   const char* stream) {
  if (!pipe) co_return;
  Pipe owned = std::move(*pipe);
  pipe.reset();
  if (const auto* lines = std::get_if<StreamLines>(&handling)) {
    co_await stream_lines(std::move(owned), *lines, stream);
    co_return;
  }
  try {
    co_await read_capped_into(owned, std::get<CaptureOutput>(handling).max_bytes, sink);
  } catch (...) {
    rethrow_with_context(fmt::format("failed to read child {}", stream));
  }
}

asio::awaitable<void> wait_for_exit(ChildProcess& child, RunState& state) {
  const ExitStatus status = co_await child.wait();
  state.status = status;
}

// Records the piece's failure unless the piece was cancelled (because a sibling failed first, or
// the run itself was cancelled).
asio::awaitable<void> noting_failure(asio::awaitable<void> piece, RunState& state) {
  std::exception_ptr failure;
  try {
    co_await std::move(piece);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() == asio::cancellation_type::none && !state.first_failure) {
    state.first_failure = failure;
  }
  std::rethrow_exception(failure);
}

asio::awaitable<void> sleep_forever() {
  for (;;) co_await sleep_for(kMaxWait);
}

// Kills the group when the deadline passes, then gives the readers a moment to take in what the
// killed processes had written. Readers normally see the end of their streams at once; the pause
// ends the run even when something outside the group (a process that called setsid) holds a pipe.
asio::awaitable<void> enforce_deadline(std::optional<std::chrono::steady_clock::time_point> deadline,
                                       ChildProcess& child, RunState& state) {
  if (!deadline) co_await sleep_forever();
  co_await sleep_until(*deadline);
  if (!state.stopped) state.timed_out = true;
  child.kill();
  co_await sleep_for(kDrainGrace);
}

// The same for the caller's stop condition.
asio::awaitable<void> enforce_stop(const std::function<asio::awaitable<bool>()>& stop, ChildProcess& child,
                                   RunState& state) {
  bool stop_now = false;
  if (stop) stop_now = co_await stop();
  if (!stop_now) co_await sleep_forever();
  if (!state.timed_out) state.stopped = true;
  child.kill();
  co_await sleep_for(kDrainGrace);
}

// The child's exit, then the readers' grace.
asio::awaitable<void> exit_then_grace(ChildProcess& child, RunState& state) {
  co_await noting_failure(wait_for_exit(child, state), state);
  co_await sleep_for(kDrainGrace);
}

// Ends once the streams are done and the child has exited, or a grace after the exit while
// something outside the child's group still holds a pipe; the first failure ends it at once.
asio::awaitable<void> run_to_end(ChildProcess& child, const RunOptions& options, RunState& state) {
  auto input = noting_failure(feed_input(child.pipes.input, options.stdin_data), state);
  auto output = noting_failure(
      drain_output(child.pipes.output, options.stdout_handling, state.stdout_output, "stdout"), state);
  auto error = noting_failure(
      drain_output(child.pipes.error, options.stderr_handling, state.stderr_output, "stderr"), state);
  auto streams = failure_of(std::move(input) && std::move(output) && std::move(error));
  auto exit = failure_of(exit_then_grace(child, state));
  const auto first = co_await (std::move(streams) || std::move(exit));
  const std::exception_ptr failure = first.index() == 0 ? std::get<0>(first) : std::get<1>(first);
  if (failure) std::rethrow_exception(failure);
  // The streams ended first: the child may still run (it closed them early).
  if (!state.status) co_await wait_for_exit(child, state);
}

asio::awaitable<void> supervise(ChildProcess& child, const RunOptions& options, RunState& state,
                                std::chrono::steady_clock::time_point start) {
  if (!options.time_limit && !options.stop) {
    co_await run_to_end(child, options, state);
    co_return;
  }
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (options.time_limit) deadline = start + clamp_wait(*options.time_limit);
  // A failure of the run ends the race as its end would, instead of leaving it to the watchdogs.
  auto everything = failure_of(run_to_end(child, options, state));
  auto watchdog = enforce_deadline(deadline, child, state);
  auto stopper = enforce_stop(options.stop, child, state);
  const auto first = co_await (std::move(everything) || std::move(watchdog) || std::move(stopper));
  if (first.index() == 0 && std::get<0>(first)) std::rethrow_exception(std::get<0>(first));
  // A watchdog ended the run before the exit was seen; the kill makes it come promptly.
  if (!state.status) co_await wait_for_exit(child, state);
}

// Returns once the time limit has passed, or the stop asked for the end (noted in `state`);
// never when neither will.
asio::awaitable<void> limit_or_stop(std::optional<std::chrono::steady_clock::time_point> deadline,
                                    const std::function<asio::awaitable<bool>()>& stop, RunState& state) {
  auto limit = [](std::optional<std::chrono::steady_clock::time_point> deadline) -> asio::awaitable<void> {
    if (!deadline) co_await sleep_forever();
    co_await sleep_until(*deadline);
  };
  auto stopped = [&stop]() -> asio::awaitable<void> {
    const bool stop_now = stop && co_await stop();
    if (!stop_now) co_await sleep_forever();
  };
  const auto first = co_await (limit(deadline) || stopped());
  (first.index() == 0 ? state.timed_out : state.stopped) = true;
}

// The child started, or none when the time limit or the stop came first: the start reads the
// program from disk, which may not answer, and a start left behind kills its child if it
// comes after all.
asio::awaitable<std::optional<ChildProcess>> start_within(const Command& command, ChildStdio stdio,
                                                          const RunOptions& options, RunState& state,
                                                          std::chrono::steady_clock::time_point start) {
  if (!options.time_limit && !options.stop) co_return co_await ChildProcess::start(command, stdio);
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (options.time_limit) deadline = start + clamp_wait(*options.time_limit);
  auto started = co_await (settled(ChildProcess::start(command, stdio)) || limit_or_stop(deadline, options.stop, state));
  if (started.index() == 1) co_return std::nullopt;
  Settled<ChildProcess>& child = std::get<0>(started);
  if (child.failure) std::rethrow_exception(child.failure);
  co_return std::move(child.value);
}

}  // namespace

asio::awaitable<ProcessOutput> run(Command command, RunOptions options) {
  const auto start = std::chrono::steady_clock::now();
  ChildStdio stdio;
  stdio.input = options.stdin_data ? Stdio::Piped : Stdio::Null;
  stdio.output = stdio_for(options.stdout_handling);
  stdio.error = stdio_for(options.stderr_handling);
  RunState state;
  std::optional<ChildProcess> started = co_await start_within(command, stdio, options, state, start);
  if (!started) {
    // Never started: the end a kill would have given.
    ProcessOutput output{ExitStatus(SIGKILL)};
    output.timed_out = state.timed_out;
    output.stopped = state.stopped;
    co_return output;
  }
  ChildProcess& child = *started;

  std::exception_ptr failure;
  try {
    co_await supervise(child, options, state, start);
  } catch (...) {
    failure = state.first_failure ? state.first_failure : std::current_exception();
  }
  // Leaving with a failure destroys `child`, which kills the group.
  if (failure) std::rethrow_exception(failure);
  ProcessOutput output{*state.status};
  output.timed_out = state.timed_out;
  output.stopped = state.stopped;
  output.stdout_output = std::move(state.stdout_output);
  output.stderr_output = std::move(state.stderr_output);
  co_return output;
}

ProcessOutput run_blocking(Command command, RunOptions options) {
  // use_future needs a default-constructible result, which an exit status has not.
  auto boxed = [](Command command, RunOptions options) -> asio::awaitable<std::optional<ProcessOutput>> {
    ProcessOutput output = co_await run(std::move(command), std::move(options));
    co_return std::optional<ProcessOutput>(std::move(output));
  };
  asio::io_context io;
  auto result = asio::co_spawn(io, boxed(std::move(command), std::move(options)), asio::use_future);
  io.run();
  return std::move(*result.get());
}

}  // namespace zarn::async
