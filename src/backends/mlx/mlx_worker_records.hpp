#pragma once
// The line protocol of a resident MLX worker: one compact JSON request per line written to its
// standard input, one JSON event per line read from its standard output.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/wire/codec.hpp"

namespace zarn::backends {

struct MlxWorkerGenerateRequest {
  std::string id;  // echoed in the worker's events
  std::string op;  // "generate"
  std::string input;
  std::string input_format;  // "raw" or "chat"
  std::uint32_t max_tokens = 0;
  float temperature = 0;  // written as null when not finite
  std::optional<float> top_p;
  std::optional<std::uint64_t> seed;
  std::vector<std::string> stop;  // written as [] when empty
  bool operator==(const MlxWorkerGenerateRequest&) const = default;
};
ZARN_WIRE_RECORD(MlxWorkerGenerateRequest);

struct MlxWorkerEvent {
  std::string id;
  std::string event;  // "chunk", "done" or "error"
  std::optional<std::string> text;
  std::optional<std::string> error;
  bool operator==(const MlxWorkerEvent&) const = default;
};
ZARN_WIRE_RECORD(MlxWorkerEvent);

}  // namespace zarn::backends
