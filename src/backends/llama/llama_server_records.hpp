#pragma once
// What the node sends to a resident llama-server's POST "/completion" and reads back from each
// data line of its streamed answer, and the same for its POST "/tokenize".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/wire/codec.hpp"

namespace zarn::backends {

struct LlamaServerCompletionRequest {
  std::string prompt;
  std::uint32_t n_predict = 0;
  float temperature = 0;  // written as null when not finite
  std::optional<float> top_p;
  std::optional<std::uint64_t> seed;
  std::vector<std::string> stop;  // written as [] when empty
  bool stream = false;
  bool cache_prompt = false;
  std::optional<std::uint32_t> id_slot;
  bool operator==(const LlamaServerCompletionRequest&) const = default;
};
ZARN_WIRE_RECORD(LlamaServerCompletionRequest);

// One chunk of the stream; the server's timing and token figures are skipped.
struct LlamaServerCompletionChunk {
  std::optional<std::string> content;
  std::optional<bool> stop;           // true on the last chunk
  std::optional<bool> stopped_limit;  // the generation ended at `n_predict`
  bool operator==(const LlamaServerCompletionChunk&) const = default;
};
ZARN_WIRE_RECORD(LlamaServerCompletionChunk);

struct LlamaServerTokenizeRequest {
  std::string content;
  bool add_special = false;    // the model's beginning and end tokens around the text
  bool parse_special = false;  // special-token texts ("<s>") read as those tokens
  bool with_pieces = false;    // each id with its text instead of bare ids
  bool operator==(const LlamaServerTokenizeRequest&) const = default;
};
ZARN_WIRE_RECORD(LlamaServerTokenizeRequest);

struct LlamaServerTokenizeAnswer {
  std::vector<std::int32_t> tokens;
  bool operator==(const LlamaServerTokenizeAnswer&) const = default;
};
ZARN_WIRE_RECORD(LlamaServerTokenizeAnswer);

}  // namespace zarn::backends
