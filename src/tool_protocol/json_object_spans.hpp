#pragma once
// Every JSON object embedded in a model's answer, found in one pass. The rules that try "a JSON
// object at every `{`" would re-read the text from each brace, which is quadratic on a
// brace-heavy answer (a long Rust file); this index answers all of those tries at once.

#include <cstddef>
#include <string_view>
#include <vector>

#include "src/tool_protocol/protocol_keys.hpp"

namespace zarn::tool_protocol {

struct JsonObjectSpan {
  std::size_t begin = 0;   // the "{"
  std::size_t end = 0;     // one past the "}" that closes it
  ProtocolKeyFacts keys;   // about its own members, not nested ones
};

// Whether a JSON object can begin at `text[at]`: a "{" followed by optional JSON white space
// and then a double quote or "}". Any other "{" starts no object, however the text goes on.
bool can_start_json_object(std::string_view text, std::size_t at) noexcept;

// Every "{" of `text` at which one whole JSON object begins, as a reader that starts there and
// ignores whatever follows the object would accept it (strict RFC 8259, the reader's number
// range, valid UTF-8, nesting at most json::kMaxDepth deep), in ascending order of `begin`.
// Objects inside other objects are listed too, and so are objects that begin inside a string
// of another candidate. Time and memory are linear in the text length.
std::vector<JsonObjectSpan> find_json_object_spans(std::string_view text);

}  // namespace zarn::tool_protocol
