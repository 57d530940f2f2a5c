#pragma once
// Reading a child's output: to the end with a byte cap, or line by line.

#include "src/async/process.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::async {

// Lines longer than this are handed on in pieces of this size, so that a child that never writes
// a line feed cannot make the agent buffer without bound.
inline constexpr std::size_t kDefaultMaxLineBytes = 1024 * 1024;

struct CapturedOutput {
  // The first bytes of the stream, at most the cap.
  std::string bytes;
  // Whether the stream went on beyond the cap (the rest was read and dropped).
  bool truncated = false;

  friend bool operator==(const CapturedOutput&, const CapturedOutput&) = default;
};

// Reads `pipe` to its end, keeping the first `max_bytes` bytes. It keeps reading past the cap, so
// the writer never blocks on a full pipe. Throws the read error, or operation_aborted when cancelled.
boost::asio::awaitable<CapturedOutput> read_capped(Pipe pipe, std::size_t max_bytes);
// The same, adding to `sink` as it goes, so that what was read survives a cancellation. `pipe` and
// `sink` must outlive the call.
boost::asio::awaitable<void> read_capped_into(Pipe& pipe, std::size_t max_bytes, CapturedOutput& sink);

// Cuts a byte stream into lines: each without its "\n" or "\r\n"; a last line without a line feed
// is handed on by finish(); a line longer than the limit is handed on in pieces of the limit.
// Not thread-safe.
class LineSplitter {
 public:
  using OnLine = std::function<void(std::string_view line)>;

  explicit LineSplitter(std::size_t max_line_bytes = kDefaultMaxLineBytes);

  void feed(std::string_view bytes, const OnLine& on_line);
  void finish(const OnLine& on_line);

 private:
  std::string pending_;
  std::size_t max_line_bytes_;
};

// Reads lines from a pipe, as LineSplitter cuts them. Not thread-safe: one task reads.
class LineReader {
 public:
  explicit LineReader(Pipe pipe, std::size_t max_line_bytes = kDefaultMaxLineBytes);

  // The next line, or nullopt at the end of the stream. Throws the read error. Cancellable without
  // loss: a cancelled call throws operation_aborted and the next call goes on where it stopped.
  boost::asio::awaitable<std::optional<std::string>> next_line();

 private:
  Pipe pipe_;
  LineSplitter splitter_;
  std::deque<std::string> lines_;
  bool at_end_ = false;
};

}  // namespace zarn::async
