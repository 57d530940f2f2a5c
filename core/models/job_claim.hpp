#pragma once
// The job claim long poll: what the node asks for, and the claimed job with its deadlines,
// scheduling hints, sampling parameters and typed payload.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/models/execution_request.hpp"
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

// A claimed job. Copies are deep (the payload included), so a job runner's copy shares
// nothing with the claim answer it came from.
struct NodeJob {
  Uuid request_id;  // keys the running jobs; matched by heartbeat cancellations
  Uuid claim_id;    // carried by every report on the job
  std::optional<UtcTime> claim_started_at;
  std::optional<UtcTime> prepare_deadline_at;
  std::optional<UtcTime> first_progress_deadline_at;
  std::optional<UtcTime> stall_deadline_at;
  std::optional<UtcTime> absolute_runtime_deadline_at;
  std::string user_id;
  std::string model;
  std::string prompt;  // the whole input of a job without `execution`
  std::optional<std::uint32_t> prompt_tokens_in;
  std::optional<std::string> prefix_cache_key;
  std::optional<std::string> prompt_cache_key;  // used when prefix_cache_key is none
  std::optional<bool> prefill_warm;
  std::optional<std::string> prefill_queue_policy;
  std::optional<bool> approximate_tokens_ok;
  std::optional<std::string> kv_cache_policy;  // "none" runs without a cache identity
  std::optional<bool> resident_hot_load;
  std::optional<std::uint64_t> microbatch_window_ms;
  std::optional<bool> adaptive_speculative_decoding;
  std::optional<bool> speculative_prepare_execution;
  std::optional<std::uint16_t> hot_slot_count;
  InferenceParameters parameters;
  std::optional<InferenceExecutionRequest> execution;  // none: a plain prompt job
  bool operator==(const NodeJob&) const = default;
};
ZARN_WIRE_RECORD(NodeJob);

// Answer of the claim long poll; none means the control plane had no job for the node.
struct NodeClaimJobResponse {
  std::optional<NodeJob> job;
  bool operator==(const NodeClaimJobResponse&) const = default;
};
ZARN_WIRE_RECORD(NodeClaimJobResponse);

}  // namespace zarn::models
