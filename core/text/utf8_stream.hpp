#pragma once
// Text that arrives in pieces (a pipe read, a body block of a stream) may be cut inside a UTF-8
// character. Decoding each piece on its own would turn both halves of such a character into
// U+FFFD; Utf8StreamDecoder keeps an incomplete character's bytes until the rest arrives.

#include <string>
#include <string_view>

namespace zarn::text {

// Not thread-safe: one reader feeds it.
class Utf8StreamDecoder {
 public:
  // The text of `bytes` after what came before, as far as it holds whole characters: invalid
  // sequences become U+FFFD, and a character that `bytes` leaves unfinished waits for the next
  // piece. The pieces together give exactly what decoding the whole stream at once would.
  std::string feed(std::string_view bytes);

  // At the end of the stream: U+FFFD for a character that never finished, else nothing.
  std::string finish();

 private:
  std::string pending_;  // the start of an unfinished character, at most 3 bytes
};

}  // namespace zarn::text
