/*
 * Turns a pipe's bytes into a capped capture or into lines. Both paths pull chunks through one
 * read helper, where an empty view means the end of the stream and other errors are thrown. The
 * capture appends straight to its sink; the line path feeds a splitter whose callback fills a
 * queue, which next_line empties one line per call.
 */
#include "src/async/process_io.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>

namespace zarn::async {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

// One read; an empty result means the end of the stream.
asio::awaitable<std::string_view> read_chunk(Pipe& pipe, std::array<char, kReadChunk>& buffer) {
  boost::system::error_code ec;
  const std::size_t n =
      co_await pipe.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) co_return std::string_view();
  if (ec) throw boost::system::system_error(ec);
  co_return std::string_view(buffer.data(), n);
}

}  // namespace

asio::awaitable<CapturedOutput> read_capped(Pipe pipe, std::size_t max_bytes) {
  CapturedOutput captured;
  co_await read_capped_into(pipe, max_bytes, captured);
  co_return captured;
}

asio::awaitable<void> read_capped_into(Pipe& pipe, std::size_t max_bytes, CapturedOutput& sink) {
  std::array<char, kReadChunk> buffer;
  for (;;) {
    const std::string_view chunk = co_await read_chunk(pipe, buffer);
    if (chunk.empty()) co_return;
    // The min keeps the unsigned subtraction from wrapping when the sink already holds more than
    // the cap. With a cap of 10 and 8 bytes held, a chunk of 5 adds 2 and sets truncated.
    const std::size_t room = max_bytes - std::min(max_bytes, sink.bytes.size());
    sink.bytes.append(chunk.substr(0, room));
    if (chunk.size() > room) sink.truncated = true;
  }
}

// At least 1, since a limit of 0 would leave no room and feed() would loop without consuming
// anything.
LineSplitter::LineSplitter(std::size_t max_line_bytes) : max_line_bytes_(std::max<std::size_t>(1, max_line_bytes)) {}

void LineSplitter::feed(std::string_view bytes, const OnLine& on_line) {
  while (!bytes.empty()) {
    const auto newline = bytes.find('\n');
    const std::size_t room = max_line_bytes_ - pending_.size();
    if (newline == std::string_view::npos || newline > room) {
      // A piece that exactly fills the limit is held back: with limit 4, "abcd" then "\n" gives
      // one line, with no empty one after it.
      if (bytes.size() <= room) {
        pending_.append(bytes);
        return;
      }
      // No line feed within the limit: hand on a full piece.
      pending_.append(bytes.substr(0, room));
      bytes.remove_prefix(room);
      on_line(pending_);
      pending_.clear();
      continue;
    }
    pending_.append(bytes.substr(0, newline));
    bytes.remove_prefix(newline + 1);
    // Checked on pending_, as the "\r" may have come with an earlier chunk.
    if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
    on_line(pending_);
    pending_.clear();
  }
}

void LineSplitter::finish(const OnLine& on_line) {
  if (pending_.empty()) return;
  on_line(pending_);
  pending_.clear();
}

LineReader::LineReader(Pipe pipe, std::size_t max_line_bytes) : pipe_(std::move(pipe)), splitter_(max_line_bytes) {}

asio::awaitable<std::optional<std::string>> LineReader::next_line() {
  // Copies each line, because the view points into the splitter's buffer, which is cleared after
  // the callback.
  const LineSplitter::OnLine keep = [this](std::string_view line) { lines_.emplace_back(line); };
  std::array<char, kReadChunk> buffer;
  while (lines_.empty() && !at_end_) {
    const std::string_view chunk = co_await read_chunk(pipe_, buffer);
    if (chunk.empty()) {
      at_end_ = true;
      splitter_.finish(keep);
    } else {
      splitter_.feed(chunk, keep);
    }
  }
  if (lines_.empty()) co_return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  co_return line;
}

}  // namespace zarn::async
