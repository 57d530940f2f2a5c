#pragma once
// What the node sends to a resident llama-server's POST "/completion" and reads back from each
// data line of its streamed answer.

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

}  // namespace zarn::backends
