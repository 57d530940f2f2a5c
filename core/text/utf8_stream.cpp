#include "core/text/utf8_stream.hpp"

#include <algorithm>

#include "core/json/utf8.hpp"

namespace zarn::text {
namespace {

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// How many bytes at the end of `text` begin a character that more bytes could still finish: a
// lead byte and the continuation bytes that fit it, short of the whole sequence. Anything else at
// the end is decoded now, as the whole stream would decode it.
std::size_t unfinished_tail_length(std::string_view text) {
  const std::size_t lookback = std::min<std::size_t>(text.size(), 3);
  for (std::size_t length = 1; length <= lookback; ++length) {
    const std::string_view tail = text.substr(text.size() - length);
    if (is_continuation(tail.front())) continue;
    const auto lead = static_cast<unsigned char>(tail.front());
    const bool may_lead = lead >= 0xC2 && lead <= 0xF4;
    return may_lead && json::utf8::sequence_length(tail) == 0 && json::utf8::invalid_prefix_length(tail) == length
               ? length
               : 0;
  }
  return 0;
}

}  // namespace

std::string Utf8StreamDecoder::feed(std::string_view bytes) {
  if (pending_.empty()) {
    const std::size_t held = unfinished_tail_length(bytes);
    pending_.assign(bytes.substr(bytes.size() - held));
    return json::utf8::to_valid_lossy(bytes.substr(0, bytes.size() - held));
  }
  std::string joined = std::move(pending_);
  joined.append(bytes);
  const std::size_t held = unfinished_tail_length(joined);
  pending_.assign(std::string_view(joined).substr(joined.size() - held));
  joined.resize(joined.size() - held);
  return json::utf8::to_valid_lossy(joined);
}

std::string Utf8StreamDecoder::finish() {
  std::string rest = json::utf8::to_valid_lossy(pending_);
  pending_.clear();
  return rest;
}

}  // namespace zarn::text
