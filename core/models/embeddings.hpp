#pragma once
// The payload of an embeddings job (texts to embed) and its result (one vector per text).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/wire/codec.hpp"

namespace zarn::models {

struct EmbeddingsExecutionRequest {
  std::vector<std::string> inputs;
  // Requested length of each vector; a shorter vector fails the job.
  std::optional<std::uint64_t> dimensions;
  bool operator==(const EmbeddingsExecutionRequest&) const = default;
};
ZARN_WIRE_RECORD(EmbeddingsExecutionRequest);

struct EmbeddingsExecutionResult {
  // In the order of the request's inputs; a value that is not finite is written as null.
  std::vector<std::vector<float>> embeddings;
  bool operator==(const EmbeddingsExecutionResult&) const = default;
};
ZARN_WIRE_RECORD(EmbeddingsExecutionResult);

}  // namespace zarn::models
