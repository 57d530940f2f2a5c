#pragma once
// The job claim long poll: what the node asks for and the sampling parameters of a claimed job.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/wire/codec.hpp"

namespace zarn::models {

// Body of POST /v1/nodes/{node_id}/jobs/claim.
struct NodeClaimJobRequest {
  std::uint16_t max_jobs = 1;
  std::optional<std::uint64_t> wait_timeout_secs;  // written as null when none
  bool operator==(const NodeClaimJobRequest&) const = default;
};
ZARN_WIRE_RECORD(NodeClaimJobRequest);

struct InferenceParameters {
  float temperature = 0;
  std::optional<float> top_p;  // none leaves the backend's own value
  std::uint32_t max_tokens = 0;
  std::optional<std::uint64_t> seed;
  std::optional<std::vector<std::string>> stop_sequences;
  bool operator==(const InferenceParameters&) const = default;
};
ZARN_WIRE_RECORD(InferenceParameters);

}  // namespace zarn::models
