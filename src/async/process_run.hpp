#pragma once
// run(): one child process from start to end. Its standard input is fed from a buffer (or is
// /dev/null); its standard output and error are captured up to a byte cap, streamed line by line,
// or discarded; an optional time limit or stop condition kills the child's whole group, keeping
// what it wrote until then. Cancelling the run kills the whole group too, its output lost.
//
//   Command command{.program = "cargo", .args = {"check"}, .working_directory = root};
//   RunOptions options;
//   options.time_limit = std::chrono::seconds(600);
//   ProcessOutput output = co_await run(std::move(command), std::move(options));

#include "src/async/process.hpp"
#include "src/async/process_io.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zarn::async {

// Keep the first `max_bytes` bytes; the rest is read and dropped.
struct CaptureOutput {
  std::size_t max_bytes = 16 * 1024 * 1024;
};
// Hand on each line as it arrives (see LineSplitter); nothing is kept. A callback that throws ends
// the run: the group is killed and the exception rethrown.
struct StreamLines {
  std::function<void(std::string_view line)> on_line;
  std::size_t max_line_bytes = kDefaultMaxLineBytes;
};
// /dev/null.
struct DiscardOutput {};

using OutputHandling = std::variant<CaptureOutput, StreamLines, DiscardOutput>;

struct RunOptions {
  // Written to the child's standard input, which is then closed; none gives /dev/null. A child
  // that exits without reading it all is no error.
  std::optional<std::string> stdin_data;
  OutputHandling stdout_handling = CaptureOutput{};
  OutputHandling stderr_handling = CaptureOutput{};
  // Counted from the start; zero ends the run at once. None: no limit. When it passes, the child's
  // group is killed and the output read until then is kept; output still held open by a process
  // outside the group (one that called setsid) is cut off a quarter second after the kill. It
  // bounds the start too (the program's file on a mount that stopped answering): a run whose
  // child did not start in time ends timed out with no output, its status that of a kill.
  std::optional<std::chrono::nanoseconds> time_limit;
  // Awaited beside the child (say, a job's stop signal), from the start on: when it returns true
  // the child's group is killed as on a time-out (or its start given up), the output read until
  // then is kept and `stopped` is set; when it returns false nothing will stop the run early.
  // Cancelled when the run ends first.
  std::function<boost::asio::awaitable<bool>()> stop;
};

struct ProcessOutput {
  // How the child ended; after a time-out, the kill.
  ExitStatus status;
  // The time limit passed and the group was killed. The output read until then is kept.
  bool timed_out = false;
  // `stop` asked for the end and the group was killed (never together with `timed_out`).
  bool stopped = false;
  // Empty unless the stream was captured.
  CapturedOutput stdout_output;
  CapturedOutput stderr_output;
};

// Starts `command` and waits for the child to exit and both its output streams to end.
// Throws std::system_error when the child cannot be started, and the read or callback error when
// reading its output fails. Callbacks run on the calling task's strand.
boost::asio::awaitable<ProcessOutput> run(Command command, RunOptions options);

// run() for plain blocking code (a doctor check, a probe running on the blocking pool): drives its
// own small event loop on the calling thread. Do not call it on one of a Runtime's io threads.
ProcessOutput run_blocking(Command command, RunOptions options);

}  // namespace zarn::async
